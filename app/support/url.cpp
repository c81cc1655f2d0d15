#include "support/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "support/unicode.h"

namespace tesselin::support {
namespace {

// The code below follows the URL Standard's parser states for a special scheme without a
// base URL; an address of any other shape is refused before it gets here.

std::unexpected<Error> invalid(std::string what) { return fail("url_invalid", std::move(what)); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { userinfo, path, special_query, fragment };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set
  const std::string_view extra = [set] {
    switch (set) {
      case EncodeSet::fragment:
        return std::string_view(" \"<>`");
      case EncodeSet::special_query:
        return std::string_view(" \"#<>'");
      case EncodeSet::path:
        return std::string_view(" \"#<>?^`{}");
      case EncodeSet::userinfo:
        break;
    }
    return std::string_view(" \"#<>?^`{}/:;=@[\\]|");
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

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Nothing when it is
// not a number; values past 32 bits are clamped, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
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
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> labels = split_on_dots(host);
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  // Otherwise only a "0x" number counts, which parses exactly when it is one.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_on_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("an IPv4 address of more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return invalid("an IPv4 address part that is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("an IPv4 address part past 255");
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return invalid("an IPv4 address past 32 bits");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The text between the brackets of an IPv6 host, serialized with the first longest run of
// two or more zero pieces compressed.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  const auto c = [&](std::size_t offset = 0) -> int {
    return at + offset < input.size() ? static_cast<unsigned char>(input[at + offset]) : -1;
  };
  const auto bad = [] { return invalid("a malformed IPv6 address"); };

  if (c() == ':') {
    if (c(1) != ':') return bad();
    at += 2;
    compress = ++piece;
  }
  while (c() != -1) {
    if (piece == 8) return bad();
    if (c() == ':') {
      if (compress) return bad();
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && c() != -1 && hex_value(static_cast<char>(c())) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
      ++at;
      ++length;
    }
    if (c() == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0 || piece > 6) return bad();
      at -= length;
      int numbers_seen = 0;
      while (c() != -1) {
        if (numbers_seen > 0) {
          if (c() != '.' || numbers_seen >= 4) return bad();
          ++at;
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return bad();
        std::optional<unsigned> part;
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          const unsigned digit = static_cast<unsigned>(c() - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return bad();
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return bad();
          ++at;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (c() == ':') {
      ++at;
      if (c() == -1) return bad();
    } else if (c() != -1) {
      return bad();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) {
      std::swap(address[i], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return bad();
  }

  std::optional<std::size_t> run_start;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::string digits;
    for (unsigned value = address[i]; digits.empty() || value != 0; value >>= 4) {
      digits.insert(digits.begin(), kHex[value & 0xF]);
    }
    out += digits;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// UTS 46 processing as the URL Standard asks for it: non-transitional, with the bidi and
// joiner checks, without the hyphen and DNS length checks.
Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return fail("url_invalid", "the IDNA processor could not start");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return invalid("a host that IDNA cannot process");
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return invalid("a host that IDNA refuses");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::string_view label : split_on_dots(domain)) {
    if (to_ascii_lower(label.substr(0, 4)) == "xn--") return true;
  }
  return false;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return invalid("no host");
  if (input.front() == '[') {
    if (input.back() != ']') return invalid("an IPv6 address without its closing bracket");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = to_valid_utf8_lossy(percent_decode(input));
  std::string host;
  if (needs_idna(domain)) {
    auto converted = domain_to_ascii(domain);
    if (!converted) return converted;
    host = std::move(*converted);
  } else {
    host = to_ascii_lower(domain);
  }
  if (host.empty()) return invalid("no host");
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F ||
        std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos) {
      return invalid("a character no host may hold");
    }
  }
  if (ends_in_a_number(host)) return parse_ipv4(host);
  return host;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  const std::string lower = to_ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

std::string serialize_path(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const auto slash = path.find_first_of("/\\", start);
    const bool last = slash == std::string_view::npos;
    const std::string segment =
        percent_encode(path.substr(start, last ? slash : slash - start), EncodeSet::path);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
  std::string input;
  for (char c : to_valid_utf8_lossy(text)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);

  // The scheme: a letter, then letters, digits, "+", "-" and "."; a ":" ends it.
  if (rest.empty() || !is_ascii_alpha(rest.front())) return invalid("no scheme");
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return invalid("no scheme");
  const std::string_view scheme_text = rest.substr(0, colon);
  for (char c : scheme_text) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return invalid("no scheme");
    }
  }
  ParsedUrl url;
  url.scheme = to_ascii_lower(scheme_text);
  const auto scheme_port = default_port(url.scheme);
  if (!scheme_port) return fail("url_unsupported_scheme", url.scheme);
  rest.remove_prefix(colon + 1);

  // Any number of slashes of either kind lead to the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // Credentials end at the last "@"; earlier ones are part of them.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const auto split = credentials.find(':');
    url.username = percent_encode(credentials.substr(0, split), EncodeSet::userinfo);
    if (split != std::string_view::npos) {
      url.password = percent_encode(credentials.substr(split + 1), EncodeSet::userinfo);
    }
    authority.remove_prefix(at + 1);
  }

  // The port follows the first ":" outside an IPv6 address's brackets.
  std::size_t port_colon = std::string_view::npos;
  for (std::size_t i = 0, depth = 0; i < authority.size() && port_colon == std::string_view::npos;
       ++i) {
    if (authority[i] == '[') depth = 1;
    if (authority[i] == ']') depth = 0;
    if (authority[i] == ':' && depth == 0) port_colon = i;
  }
  if (port_colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_colon + 1);
    authority = authority.substr(0, port_colon);
    if (authority.empty()) return invalid("no host");
    std::uint64_t value = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return invalid("a port that is not a number");
      value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), 1u << 20);
    }
    if (value > 65535) return invalid("a port past 65535");
    if (!digits.empty() && value != *scheme_port) url.port = static_cast<std::uint16_t>(value);
  }

  auto host = parse_host(authority);
  if (!host) return std::unexpected(std::move(host).error());
  url.host = std::move(*host);

  const auto query_start = rest.find('?');
  const auto fragment_start = rest.find('#');
  url.path = serialize_path(rest.substr(0, std::min(query_start, fragment_start)));
  if (query_start != std::string_view::npos && query_start < fragment_start) {
    const std::string_view query =
        rest.substr(query_start + 1, fragment_start == std::string_view::npos
                                         ? fragment_start
                                         : fragment_start - query_start - 1);
    url.query = percent_encode(query, EncodeSet::special_query);
  }
  if (fragment_start != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(fragment_start + 1), EncodeSet::fragment);
  }

  url.href = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    url.href += url.username;
    if (!url.password.empty()) url.href += ":" + url.password;
    url.href += "@";
  }
  url.href += url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

}  // namespace tesselin::support
