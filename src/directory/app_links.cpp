/*
 * Turns application links into typed values and carries links and setup codes through files.
 * parse_link strips the scheme and chooses the kind of link by the word before the first slash;
 * codes found at the end of an executable pass through it too, so they obey the same rules. One
 * text file hands a link from process to process, another remembers redeemed codes by their hash.
 * Readers report failure as an empty result without a reason.
 */
#include "directory/app_links.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/text.h"
#include "directory/partner_ops.h"
#include "directory/strict_json.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters as a hexadecimal byte; a leading "+" stands in for the first digit.
std::optional<unsigned char> hex_pair(char a, char b) {
  int lo = hex_digit(b);
  if (lo < 0) return std::nullopt;
  // "%+5" therefore decodes to byte 5, just as "%05" does.
  if (a == '+') return static_cast<unsigned char>(lo);
  int hi = hex_digit(a);
  if (hi < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

// Invalid sequences become U+FFFD; valid ones are copied whole.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    // Moves i past one character and sets c negative for an ill-formed sequence. The bytes 41 FF
    // 42 come out as A, U+FFFD, B.
    U8_NEXT(s, i, n, c);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// Gives 64 lowercase hexadecimal digits. The list of redeemed codes is compared as text, so a
// change of letter case here would make old lines stop matching.
std::string code_hash(std::string_view code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

fs::path redeemed_path() { return config_dir() / "setup-redeemed.txt"; }

}  // namespace

std::string decode_query_value(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size();) {
    char c = value[i];
    // Needs two characters after the percent sign; in "a%4" there is only one, so the sign is
    // copied as it is.
    if (c == '%' && i + 2 < value.size()) {
      if (auto b = hex_pair(value[i + 1], value[i + 2])) {
        bytes += static_cast<char>(*b);
        i += 3;
        continue;
      }
      // Only the percent sign is consumed, and the characters after it are decoded on their own:
      // "%z+" becomes "%z" and a blank.
      bytes += '%';
      ++i;
      continue;
    }
    bytes += c == '+' ? ' ' : c;
    ++i;
  }
  // The UTF-8 check comes after all escapes are decoded, because one character can span several of
  // them: "%C3%A4" is a single letter.
  return utf8_lossy(bytes);
}

std::optional<AppLink> parse_link(std::string_view input) {
  std::string text = trim_unicode(input);
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::string_view rest = text;
  // The longer prefix must be tried first; the short one matches as well and would leave the two
  // slashes in the path.
  if (rest.starts_with("quorvantel://")) rest.remove_prefix(13);
  else if (rest.starts_with("quorvantel:")) rest.remove_prefix(11);
  else return std::nullopt;

  std::string_view path = rest, query;
  // The query is cut off before the path is split, so a slash inside it cannot be taken for the
  // separator.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  std::string_view head = path;
  std::string tail;
  // Only the first slash separates, so "meet/a/b" has the tail "a/b".
  if (auto slash = path.find('/'); slash != std::string_view::npos) {
    head = path.substr(0, slash);
    tail = trim_unicode(path.substr(slash + 1));
  }

  if (head == "meet") {
    if (tail.empty()) return std::nullopt;
    MeetLink link{tail, {}};
    // Runs at least once, also for an empty query. Other parameters are skipped, and of several
    // "pass=" pieces the last one wins: "t=1&pass=a%20b" gives "a b".
    while (true) {
      auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("pass=")) link.pass = decode_query_value(piece.substr(5));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return link;
  }
  if (head == "setup") {
    if (tail.size() < 6 || tail.size() > 24) return std::nullopt;
    for (char c : tail)
      if (!is_code_char(c)) return std::nullopt;
    return SetupLink{tail};
  }
  if (head == "control") {
    // Anything but digits is dropped, so a number may be written in groups: "123 456 789" becomes
    // "123456789". At least six digits must remain.
    std::string digits;
    for (char c : tail)
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() < 6) return std::nullopt;
    return ControlLink{digits};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> setup_link_from_tail(std::string_view raw_tail) {
  const std::string tail = utf8_lossy(raw_tail);
  // The last marker counts, because the same characters may also occur earlier in the tail. The
  // position belongs to the converted text, so the body must be cut from tail and not from
  // raw_tail.
  auto at = tail.rfind(SETUP_MARKER);
  if (at == std::string::npos) return std::nullopt;
  // Everything after the marker must form one JSON object; apart from surrounding blanks, extra
  // bytes after it make the parse fail.
  const std::string body = trim_unicode(std::string_view(tail).substr(at + SETUP_MARKER.size()));
  auto value = parse_json_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto code = value->find("code");
  if (code == value->end() || !code->is_string()) return std::nullopt;
  std::string name;
  // The name is optional: when it is missing or not a string it stays empty, while a bad code
  // rejects the marker.
  if (auto n = value->find("name"); n != value->end() && n->is_string()) name = n->get<std::string>();
  const std::string stored = code->get<std::string>();
  // Rebuilding a link lets parse_link apply its length and character rules to the code.
  auto link = parse_link("quorvantel://setup/" + stored);
  if (!link || !std::holds_alternative<SetupLink>(*link)) return std::nullopt;
  return std::make_pair(stored, name);
}

std::optional<std::pair<std::string, std::string>> setup_link_from_file(const fs::path& file) {
  // Only the last 4 KiB are read, never the whole executable.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // A file of 10,000 bytes is read from offset 5,904, one of 1,000 bytes from the start.
  const std::streamoff start = size > static_cast<std::streamoff>(SETUP_MARKER_WINDOW)
                                   ? size - static_cast<std::streamoff>(SETUP_MARKER_WINDOW)
                                   : 0;
  in.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return std::nullopt;
  return setup_link_from_tail(tail);
}

std::optional<std::pair<std::string, std::string>> setup_link_from_executable() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return setup_link_from_file(self);
}

void write_inbox_link(std::string_view text) {
  if (!ensure_config_dir()) return;
  (void)write_file_atomic(config_dir() / "inbox.txt", trim_unicode(text), 0600);
}

std::optional<std::string> take_inbox_link() {
  const fs::path file = config_dir() / "inbox.txt";
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  ::unlink(file.c_str());
  // The file is already removed here, so a link is not taken again in the next call. A blank inbox
  // gives an empty string, which parse_link rejects.
  return trim_unicode(*text);
}

bool setup_code_redeemed(std::string_view code) {
  auto text = read_text_file(redeemed_path());
  if (!text) return false;
  const std::string h = code_hash(code);
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a final line end nl is npos, and substr then takes the whole rest, so the last line
    // is compared too.
    if (trim(rest.substr(0, nl)) == h) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

void remember_redeemed_setup_code(std::string_view code) {
  // A code already listed is not added again, so repeated calls do not lengthen the file.
  if (setup_code_redeemed(code) || !ensure_config_dir()) return;
  std::string text = read_text_file(redeemed_path()).value_or("");
  // Closes an unfinished last line; otherwise the new hash would be glued to the old one and
  // neither would match.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += code_hash(code) + "\n";
  (void)write_file_atomic(redeemed_path(), text, 0600);
}

}  // namespace qx
