/*
 * Builds the plain texts of the device checks. A missing device or a failed query becomes words
 * inside its line instead of an error, so the report keeps its three lines in every case.
 */
#include "selftest/device_report.h"

#include <fmt/format.h>

namespace qx {

namespace {

std::string describe_config(const Result<StreamConfig>& config) {
  if (!config) return config.error();
  return fmt::format("{} Hz, {} Kanal(e), {}", config->sample_rate, config->channels,
                     format_sample_format(config->format));
}

std::string device_line(const std::shared_ptr<AudioDevice>& device, bool input) {
  const char* label = input ? "Mikrofon:      " : "Lautsprecher:  ";
  if (!device) return fmt::format("{}{}\n", label, input ? "keines" : "keiner");
  const auto name = device->name();
  // Name and configuration are queried separately: a failed name leaves the text empty, a failed
  // configuration puts its error text between the parentheses.
  const auto config = input ? device->default_input_config() : device->default_output_config();
  return fmt::format("{}{} ({})\n", label, name ? *name : std::string(), describe_config(config));
}

}  // namespace

std::string audio_device_report(AudioHost& host) {
  std::string report = device_line(host.default_input_device(), true);
  report += device_line(host.default_output_device(), false);
  // The session sound's fixed wire format: one ADPCM block of 20 ms per packet.
  constexpr float KBIT = 97.2f;
  // 50 packets a second of 243 bytes make 50 * 243 * 8 = 97,200 bit/s, printed rounded as 97. The
  // numbers are constants here and have to follow any change of the wire format.
  report += fmt::format("Wire:          {} Hz mono, {} ms je Paket, {} Byte = {:.0f} kbit/s\n", 24000, 20,
                        243, KBIT);
  return report;
}

std::string camera_list_text(const std::vector<CameraEntry>& cameras) {
  std::string text = fmt::format("KAMERAS {}\n", cameras.size());
  for (std::size_t i = 0; i < cameras.size(); ++i)
    text += fmt::format("KAMERA {} name={} id={}\n", i, cameras[i].name, cameras[i].id);
  return text;
}

}  // namespace qx
