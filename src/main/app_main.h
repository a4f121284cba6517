// The program's main function: start-up, then the command-line switch cascade.
#ifndef QX_MAIN_APP_MAIN_H
#define QX_MAIN_APP_MAIN_H

namespace qx {

int app_main(int argc, char** argv);

}  // namespace qx

#endif
