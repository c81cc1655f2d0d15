/*
 * Turns text into a normalized http or https address and starts a desktop program with it as the
 * single argument. open_external_url drives both halves: normalize_external_url cuts the text into
 * scheme, credentials, host, port, path, query and fragment, cleans each by its own rule and joins
 * them again, and the result goes to the caller's opener or to one looked up on PATH. Parsing
 * works left to right on views into one local string, each step removing what it has read, so the
 * order of the steps matters. A refusal at any step ends the whole call before a program is
 * started.
 */
#include "runtime_binding/external_url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/platform_names.h"
#include "support/unicode.h"

namespace tesselin::runtime_binding {
namespace {

// What the URL Standard's parser needs for an http or https address: the code in this
// file follows its states for special schemes without a base URL.

using Refusal = std::unexpected<std::string>;
// Each parsing refusal carries this same sentence, so a caller cannot tell from the error which
// part of the address was at fault.
Refusal refused() { return Refusal(std::string(kUnsupportedExternalUrl)); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Which part of the address is being written; each has its own characters that would end the part
// or change its meaning.
enum class EncodeSet { userinfo, path, query, fragment };

// Works on bytes, so text outside ASCII is encoded byte by byte: "é" in UTF-8 becomes "%C3%A9".
// "%" is in none of the sets, which leaves escapes already in the input as they are instead of
// turning "%20" into "%2520".
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set
  const std::string_view extra = [set] {
    switch (set) {
      case EncodeSet::fragment:
        return std::string_view(" \"<>`");
      case EncodeSet::query:
        return std::string_view(" \"#<>'");
      case EncodeSet::path:
        return std::string_view(" \"#<>?`{}");
      case EncodeSet::userinfo:
        break;
    }
    // Reached only by userinfo. It adds the delimiters of an authority, so an "@" or ":" inside a
    // name or password cannot be read as the end of that field.
    return std::string_view(" \"#<>?`{}/:;=@[\\]^|");
  }();
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_encoding(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Gives -1 for a character that is no hex digit. parse_ipv4_number also uses it for decimal and
// octal parts and compares the result with its radix.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as text: "a%4" is unchanged, while "%41" becomes
// "A". Decoding is done once, so "%2541" gives "%41". The result may hold any byte, including ones
// that are not valid UTF-8, which parse_host repairs.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Nothing when it is
// not a number; values past 32 bits are clamped, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // The prefix picks the radix only when something follows the zero, so "0" alone is decimal.
  // "010" is 8, "0x10" is 16, "08" is no number since 8 is not an octal digit, and "0x" with
  // nothing after it counts as 0.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // The clamp at 2 to the 33rd keeps the next multiplication from overflowing however long the
    // part is, and stays above the largest limit parse_ipv4 compares with, 2 to the 32nd.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Decides whether a host must be read as an IPv4 address. Only the last label counts, so
// "1.2.3.com" stays a name while "foo.1" goes to parse_ipv4 and is refused there.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed: "127.0.0.1." is judged by its "1". An empty host has no label to
  // judge.
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  // All digits is enough, even when they are no valid number: "1.08" must fail as an address
  // instead of passing as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

support::Result<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return refused();
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return refused();
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return refused();
  }
  // With n parts the last may use 5 - n bytes. For "127.1" n is 2, so it must be below 2 to the
  // 24th; for a single part the limit is 2 to the 32nd.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return refused();
  std::uint64_t address = numbers.back();
  // Part i is shifted to its byte from the top, 24 bits for the first, 16 for the second. The
  // limits checked above mean these sums cannot run into each other.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// UTS 46 processing as the URL Standard asks for it: non-transitional, with the bidi and
// joiner checks, without the hyphen and DNS length checks.
support::Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return refused();
  // Should the converted name not fit, ICU reports it through status and the host is refused, so a
  // cut-off name is never returned.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return refused();
  // ICU reports faults in the name itself in info.errors, apart from status, so both must be
  // checked. Empty labels are let through here as well; a host that comes out wholly empty is
  // refused by parse_host.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return refused();
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Expects the authority with credentials and port already removed. Bracketed IPv6 addresses are
// refused.
support::Result<std::string, std::string> parse_host(std::string_view input) {
  if (input.empty() || input.front() == '[') return refused();
  // Decoding comes first so that an escaped letter and a plain one give the same host; the repair
  // follows because the decoded bytes need not be valid UTF-8.
  const std::string domain = support::to_valid_utf8_lossy(percent_decode(input));
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string host;
  // Plain ASCII names need only lowercasing. Text outside ASCII, or with one of these Punycode
  // markers, goes through ICU, which also checks it.
  if (ascii && domain.find("xn--") == std::string::npos &&
      domain.find("XN--") == std::string::npos) {
    host = support::to_ascii_lower(domain);
  } else {
    auto converted = domain_to_ascii(domain);
    if (!converted) return converted;
    host = std::move(*converted);
  }
  if (host.empty()) return refused();
  // Checked after decoding and conversion, since either can produce a delimiter: "a%2Fb" has
  // become "a/b" by now and would move the end of the host if written out.
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F ||
        std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos) {
      return refused();
    }
  }
  if (ends_in_a_number(host)) return parse_ipv4(host);
  return host;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

// The escaped spellings count too, so "%2E%2e" steps up a folder just as ".." does.
bool is_double_dot(std::string_view segment) {
  const std::string lower = support::to_ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Splits at slashes of either kind and resolves dot segments while collecting, so the result
// begins with "/" and uses only forward slashes. "/a/../b" gives "/b". Empty segments are kept:
// "/a//b" stays as it is.
std::string serialize_path(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const auto slash = path.find_first_of("/\\", start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? slash : slash - start);
    if (is_double_dot(segment)) {
      // Stepping up from the root has no effect: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the very end names a folder, so an empty segment keeps the closing slash:
      // "/a/b/.." gives "/a/" and "/a/." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::path));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

}  // namespace

support::Result<std::string, std::string> normalize_external_url(std::string_view text) {
  std::string input;
  for (char c : support::to_valid_utf8_lossy(support::trim_white_space(text))) {
    // Tabs and line breaks are dropped wherever they stand, so an address wrapped over two lines
    // is joined before the scheme is looked for.
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  // From here the parts are views into input, which must stay unchanged until the address is
  // built.
  std::string_view rest = input;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);

  // The scheme: a letter, then letters, digits, "+", "-" and "."; a ":" ends it.
  if (rest.empty() || !is_ascii_alpha(rest.front())) return refused();
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return refused();
  const std::string_view scheme_text = rest.substr(0, colon);
  for (char c : scheme_text) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return refused();
    }
  }
  const std::string scheme = support::to_ascii_lower(scheme_text);
  if (scheme != "http" && scheme != "https") return refused();
  rest.remove_prefix(colon + 1);

  // Any number of slashes of either kind lead to the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string userinfo;
  // The last "@" ends the credentials and the first ":" within them ends the name. In
  // "a@b:c:d@host" the name is written "a%40b" and the password "c%3Ad".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const auto split = credentials.find(':');
    const std::string username = percent_encode(credentials.substr(0, split), EncodeSet::userinfo);
    const std::string password =
        split == std::string_view::npos
            ? std::string()
            : percent_encode(credentials.substr(split + 1), EncodeSet::userinfo);
    if (!username.empty() || !password.empty()) {
      userinfo = username + (password.empty() ? "" : ":" + password) + "@";
    }
    authority.remove_prefix(at + 1);
  }

  std::string port;
  // This must follow the removal of the credentials, whose own ":" would otherwise be taken for
  // the port's.
  if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_colon + 1);
    authority = authority.substr(0, port_colon);
    std::uint64_t value = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return refused();
      // The clamp prevents overflow on long digit runs while staying above 65535, so such a port
      // is still refused below.
      value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), 1u << 20);
    }
    if (value > 65535) return refused();
    const std::uint64_t default_port = scheme == "http" ? 80 : 443;
    if (!digits.empty() && value != default_port) port = ":" + std::to_string(value);
  }

  auto host = parse_host(authority);
  if (!host) return host;

  const auto query_start = rest.find('?');
  const auto fragment_start = rest.find('#');
  // A missing mark gives npos, the largest value, so the minimum is the first mark present, or the
  // end of the text when there is none.
  const auto path_end = std::min(query_start, fragment_start);
  std::string url =
      scheme + "://" + userinfo + *host + port + serialize_path(rest.substr(0, path_end));
  // A "?" after the "#" belongs to the fragment. In "/p?q=1#r?s" the marks are at 2 and 6, so the
  // query is the 6 - 2 - 1 = 3 characters "q=1".
  if (query_start != std::string_view::npos && query_start < fragment_start) {
    const std::string_view query =
        rest.substr(query_start + 1, fragment_start == std::string_view::npos
                                         ? fragment_start
                                         : fragment_start - query_start - 1);
    url += "?" + percent_encode(query, EncodeSet::query);
  }
  if (fragment_start != std::string_view::npos) {
    url += "#" + percent_encode(rest.substr(fragment_start + 1), EncodeSet::fragment);
  }
  return url;
}

// Reads PATH at each call and gives nothing when the program is not found; open_url_with_shell
// turns that into a message.
std::optional<std::filesystem::path> find_desktop_opener() {
  return platform::find_program(platform::kDesktopOpener, platform::env_var("PATH").value_or(""));
}

// Does not check the address itself: callers pass one that normalize_external_url has returned.
// Success means that spawn_detached reported no error, not that a page was shown.
support::Result<void, std::string> open_url_with_program(const std::filesystem::path& opener,
                                                         std::string_view url) {
  platform::ChildSpec child;
  child.program = opener;
  child.args.emplace_back(url);
  // The opener needs the session's display, bus and desktop settings.
  for (const auto& [name, value] : platform::environment_snapshot()) {
    child.environment.push_back(name + "=" + value);
  }
  child.stdout_mode = platform::StreamMode::null;
  child.stderr_mode = platform::StreamMode::null;
  auto started = platform::spawn_detached(child);
  if (!started) {
    const auto& error = started.error();
    // The context is preferred as the fuller text; the code is used only when the context is
    // empty.
    return std::unexpected("Could not open external URL: " +
                           (error.context.empty() ? error.code : error.context));
  }
  return {};
}

support::Result<void, std::string> open_url_with_shell(std::string_view url) {
  auto opener = find_desktop_opener();
  if (!opener) {
    return std::unexpected("Could not open external URL: " + std::string(platform::kDesktopOpener) +
                           " was not found.");
  }
  return open_url_with_program(*opener, url);
}

// An opener given by the caller is used as it is and skips the PATH lookup. The text is normalized
// before either way is taken, so a refused address starts nothing.
support::Result<void, std::string> open_external_url(
    std::string_view text, const std::optional<std::filesystem::path>& opener) {
  auto url = normalize_external_url(text);
  if (!url) return std::unexpected(std::move(url).error());
  return opener ? open_url_with_program(*opener, *url) : open_url_with_shell(*url);
}

}  // namespace tesselin::runtime_binding
