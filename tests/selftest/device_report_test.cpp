/*
 * Compares the audio device report and the camera list with complete expected texts, so labels,
 * padding and line order are part of the contract. The audio cases build a fake host, give it the
 * wanted devices and faults, and pass it to the report function.
 */
#include "selftest/device_report.h"

#include <gtest/gtest.h>

#include "media/audio_fake.h"

namespace qx {
namespace {

TEST(AudioDeviceReport, DevicesConfigurationsAndTheWireLine) {
  // The rate follows from the other numbers: 243 bytes are 1944 bits, sent every 20 ms, which
  // makes 97200 bit/s, shown as 97.
  const std::string wire = "Wire:          24000 Hz mono, 20 ms je Paket, 243 Byte = 97 kbit/s\n";
  struct Case {
    const char* what;
    bool mic, speaker, config_error, name_fails;
    std::string want;
  };
  const Case cases[] = {
      {"both", true, true, false, false,
       "Mikrofon:      Mik (48000 Hz, 2 Kanal(e), F32)\nLautsprecher:  Box (44100 Hz, 1 Kanal(e), I16)\n" +
           wire},
      {"none", false, false, false, false, "Mikrofon:      keines\nLautsprecher:  keiner\n" + wire},
      {"no mic", false, true, false, false,
       "Mikrofon:      keines\nLautsprecher:  Box (44100 Hz, 1 Kanal(e), I16)\n" + wire},
      {"config", true, true, true, false,
       "Mikrofon:      Mik (The requested stream type is not supported by the device.)\n"
       "Lautsprecher:  Box (The requested stream type is not supported by the device.)\n" +
           wire},
      {"no name", true, false, false, true,
       "Mikrofon:       (48000 Hz, 2 Kanal(e), F32)\nLautsprecher:  keiner\n" + wire},
  };
  for (const Case& c : cases) {
    // A host starts without default devices, and a case that adds none gets the "keines" and
    // "keiner" lines.
    fake::Host host;
    if (c.mic) {
      host.default_input = std::make_shared<fake::Device>("Mik", StreamConfig{2, 48000, SampleFormat::F32});
      // A failing name leaves an empty name in the line while the configuration is still shown.
      host.default_input->name_fails = c.name_fails;
      if (c.config_error) host.default_input->config_error = std::string(AUDIO_STREAM_TYPE_UNSUPPORTED);
    }
    if (c.speaker) {
      host.default_output = std::make_shared<fake::Device>("Box", StreamConfig{1, 44100, SampleFormat::I16});
      if (c.config_error) host.default_output->config_error = std::string(AUDIO_STREAM_TYPE_UNSUPPORTED);
    }
    EXPECT_EQ(audio_device_report(host), c.want) << c.what;
  }
}

TEST(CameraListText, CountLineThenOneLinePerCamera) {
  EXPECT_EQ(camera_list_text({}), "KAMERAS 0\n");
  // Names are printed as they are, spaces included, and the count line appears even for an empty
  // list.
  EXPECT_EQ(camera_list_text({{"Testbild-Kamera", "0"}, {"USB Kamera", "1"}}),
            "KAMERAS 2\nKAMERA 0 name=Testbild-Kamera id=0\nKAMERA 1 name=USB Kamera id=1\n");
}

}  // namespace
}  // namespace qx
