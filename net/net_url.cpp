/*
 * Splits a network port address into scheme, host and port, and writes one back as text. A parse
 * walks the text from left to right with one index: the scheme fixes where the host starts, the
 * host fixes where the port's colon must stand, and the first part that fails ends the parse with
 * a reason. The result is filled in only after the whole text has passed, so a failed parse leaves
 * the caller's address as it was.
 */
#include "net/net_url.h"

#include <cctype>

namespace qx {
namespace net {

namespace {

constexpr char kRfc2217[] = "rfc2217://";
constexpr char kTcp[] = "tcp://";

// Only text is lowered, so prefix must already be lower case.
bool StartsWithNoCase(const std::string& text, const char* prefix, size_t n) {
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Inside brackets '%' passes too, so a zoned address such as fe80::1%eth0 is accepted.
bool HostChar(char c, bool bracketed) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u) || c == '-' || c == '.' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');
}

}  // namespace

bool IsNetworkUrl(const std::string& text) {
  return StartsWithNoCase(text, kRfc2217, sizeof kRfc2217 - 1) ||
         StartsWithNoCase(text, kTcp, sizeof kTcp - 1);
}

bool ParseNetworkUrl(const std::string& text, NetAddress& out, std::string& why) {
  size_t at;
  NetScheme scheme;
  if (StartsWithNoCase(text, kRfc2217, sizeof kRfc2217 - 1)) {
    scheme = NetScheme::kRfc2217;
    at = sizeof kRfc2217 - 1;
  } else if (StartsWithNoCase(text, kTcp, sizeof kTcp - 1)) {
    scheme = NetScheme::kTcp;
    at = sizeof kTcp - 1;
  } else {
    why = "not a network address (rfc2217://host:port or tcp://host:port)";
    return false;
  }
  std::string host;
  const bool bracketed = at < text.size() && text[at] == '[';
  if (bracketed) {
    const size_t close = text.find(']', at);
    if (close == std::string::npos) {
      why = "an IPv6 address without its closing bracket";
      return false;
    }
    host = text.substr(at + 1, close - at - 1);
    at = close + 1;
  } else {
    const size_t colon = text.find(':', at);
    host = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    at = colon == std::string::npos ? text.size() : colon;
  }
  if (host.empty()) {
    why = "no host";
    return false;
  }
  if (host.size() > kMaxHost) {
    why = "a host name longer than " + std::to_string(kMaxHost) + " characters";
    return false;
  }
  for (char c : host) {
    if (!HostChar(c, bracketed)) {
      why = "a character a host name cannot hold";
      return false;
    }
  }
  if (at >= text.size() || text[at] != ':') {
    why = "no port";
    return false;
  }
  ++at;
  size_t end = text.size();
  // A second slash would stay in the range and fail as a non-digit.
  if (end > at && text[end - 1] == '/') --end;
  if (end == at) {
    why = "no port";
    return false;
  }
  uint32_t port = 0;
  for (size_t i = at; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      why = "a port that is not a decimal number";
      return false;
    }
    port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    // Stopping here keeps port at 655359 or less, so a long run of digits cannot wrap back into
    // range.
    if (port > 65535) break;
  }
  if (port == 0 || port > 65535) {
    why = "a port out of range (1 to 65535)";
    return false;
  }
  out.scheme = scheme;
  out.host = host;
  out.port = static_cast<uint16_t>(port);
  return true;
}

std::string NetworkUrlText(const NetAddress& address) {
  std::string text = address.scheme == NetScheme::kRfc2217 ? kRfc2217 : kTcp;
  // Parsing strips the brackets; without them this text would not parse again.
  const bool v6 = address.host.find(':') != std::string::npos;
  text += v6 ? "[" + address.host + "]" : address.host;
  text += ":" + std::to_string(address.port);
  return text;
}

}  // namespace net
}  // namespace qx
