// bench_sound_viewer: the command-line viewer of the product ("--connect ID PW N") with the
// received session sound played, as the window plays it when its sound switch is on. The
// command-line modes keep the process-wide default_sound_on false, so "--connect" alone
// records what arrives (QX_AUDIO_DUMP) but plays nothing; bench/sound_e2e.sh measures up to
// the viewer's speaker and runs this instead.
#include "main/app_main.h"
#include "media/audio.h"

int main(int argc, char** argv) {
  qx::set_default_sound_on(true);
  return qx::app_main(argc, argv);
}
