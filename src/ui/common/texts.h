// The window's texts: one built-in table of dotted keys with a German and an English text,
// and the process-wide language byte.
//
//   TRANSLATIONS   the table (key, German, English), in its fixed order
//   ui_language    1 = English, anything else = German
//   ui_text        the text of a key in the current language; the key itself when unknown
//   ui_text_fmt    ui_text with the argument in place of every "{}"
//   ui_count_text  a count in its text: the key's "_one" row for exactly one, else the key's row
//   language_from_lang   1 when the setting begins with "en", else 0
#ifndef QX_UI_COMMON_TEXTS_H
#define QX_UI_COMMON_TEXTS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

struct TextRow {
  std::string_view key;
  std::string_view de;
  std::string_view en;
};

inline constexpr std::size_t TEXT_ROWS = 326;
extern const std::array<TextRow, TEXT_ROWS> TRANSLATIONS;

// Read from any thread without a lock; written on the main thread.
extern std::atomic<std::uint8_t> ui_language;

std::uint8_t language_from_lang(std::string_view lang);

// Valid for the whole run: table texts are static, an unknown key is copied once and kept.
std::string_view ui_text(std::string_view key);
std::string ui_text_fmt(std::string_view key, std::string_view argument);
std::string ui_count_text(std::string_view key, std::uint64_t count);

}  // namespace qx

#endif
