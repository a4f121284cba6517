// SIGTERM, SIGINT and SIGHUP end the process in order: what must not be left behind (a host
// session's held keys above all) is cleaned up first, then the process ends by the signal it
// got, as it would have without a handler. The handler itself only writes the signal's number
// into a pipe; a watcher thread does the work. A second of these signals while the work runs
// ends the process at once.
//
//   install_stop_signals   once, when a host starts
//   leave_to_default       hands some of them back (the window's toolkit takes those itself)
#ifndef QX_MAIN_STOP_SIGNALS_H
#define QX_MAIN_STOP_SIGNALS_H

#include <functional>
#include <initializer_list>

namespace qx {

// Installs the handlers and starts the watcher, which runs `orderly_end` on the first signal
// (bounded by the callee), flushes standard output and error, and ends the process with the
// signal. A signal ignored at the start stays ignored (nohup). Children started later get the
// default handling back (exec resets caught signals).
// False when the pipe or the handlers cannot be set up (the signals then act as before).
bool install_stop_signals(std::function<void(int signal)> orderly_end);

// Gives `signals` their default action again, so that a library that takes only unclaimed
// signals (the window toolkit turns SIGTERM and SIGINT into a request to close) takes them.
void leave_to_default(std::initializer_list<int> signals);

}  // namespace qx

#endif
