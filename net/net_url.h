// The address of a network port: "rfc2217://host:port" (telnet with the COM port control
// option) or "tcp://host:port" (raw bytes, no line control). The port map and the port
// variables hold these in place of a device path; IsNetworkUrl tells the two apart.
//
// host: a name or a numeric IPv4 address, or an IPv6 address in brackets ("[::1]"); at most
// kMaxHost characters of letters, digits, '-', '.', '_' (and ':' inside brackets). port: 1 to
// 65535, decimal. The scheme's case does not matter; nothing may follow the port but one '/'.
#pragma once

#include <cstdint>
#include <string>

namespace qx {
namespace net {

enum class NetScheme : uint8_t { kRfc2217, kTcp };

struct NetAddress {
  NetScheme scheme = NetScheme::kRfc2217;
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
};

constexpr size_t kMaxHost = 253;

// True when text starts with one of the two schemes (whether or not the rest is valid).
bool IsNetworkUrl(const std::string& text);

// Parses text; false with `why` saying what is wrong ("no port", "port out of range", ...).
bool ParseNetworkUrl(const std::string& text, NetAddress& out, std::string& why);

// The canonical text of an address ("rfc2217://[::1]:2217").
std::string NetworkUrlText(const NetAddress& address);

}  // namespace net
}  // namespace qx
