// qxterm: a terminal and file transfer tool for one COM port, a host program of the shipped
// library. Every port operation goes through the library's exports; the port map is the
// library's own layer (portmap/, standard C++ only), linked in so that the listing and the
// library agree on what COM n is.
//
// Files: options.cpp (the command line), port.cpp (opening, failure diagnosis, the library's
// report of a lost device), terminal.cpp (the interactive terminal), transfer.cpp (--send, --receive),
// listing.cpp (--list), main.cpp.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace qxterm {

// Exit codes, as --help and the README list them.
enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,  // the library raised an error, or the run was interrupted
  kExitUsage = 2,    // bad command line or bad settings
  kExitNoPort = 3,   // the port's device does not exist or is not a character device
  kExitBusy = 4,     // the device exists but cannot be opened: in use, or no permission
  kExitLost = 5,     // the device went away during the run
  kExitFile = 6,     // the file to send, receive into or write the trace to failed
};

enum class Mode { kTerminal, kSend, kReceive, kList, kHelp, kVersion };

// Line-ending and erase-key maps, picocom's names; a set of them is a bit mask.
enum LineMap : unsigned {
  kMapCrLf = 1u << 0,    // crlf: CR becomes LF
  kMapCrCrLf = 1u << 1,  // crcrlf: CR becomes CR LF
  kMapIgnCr = 1u << 2,   // igncr: CR is dropped
  kMapLfCr = 1u << 3,    // lfcr: LF becomes CR
  kMapLfCrLf = 1u << 4,  // lfcrlf: LF becomes CR LF
  kMapIgnLf = 1u << 5,   // ignlf: LF is dropped
  kMapBsDel = 1u << 6,   // bsdel: BS becomes DEL
  kMapDelBs = 1u << 7,   // delbs: DEL becomes BS
};
// Parses "crlf,delbs" into a mask; false with a message on an unknown name or two maps for one
// byte (option names the option in the message).
bool ParseMaps(const std::string& option, const std::string& text, unsigned& mask, std::string& error);
// The bytes after the maps of mask.
std::string ApplyMaps(unsigned mask, const uint8_t* data, size_t n);

struct Options {
  Mode mode = Mode::kTerminal;
  int com = 0;
  std::string device;  // a device path given in place of COM<n> ("" for none)
  unsigned imap = 0;   // maps on what is received, before the text view shows it
  unsigned omap = 0;   // maps on the keys, before they go to the port
  int32_t baud = 9600;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
  bool hex = false;
  bool echo = false;
  bool xonxoff = false;  // --send: pause on XOFF from the far end, go on at XON
  std::string trace;     // "" for none
  std::string file;      // --send / --receive
  long idleMs = 2000;    // --receive
};

// Parses argv; false with a one-line message (without the program name) on bad input.
bool ParseOptions(int argc, const char* const* argv, Options& out, std::string& error);
// "9600 8N1"
std::string LineText(const Options& o);
extern const char kUsage[];

// ---- the port (port.cpp)

// Where COM n leads: the path the library opens, and what chose it.
struct Route {
  std::string path;
  std::string source;  // "SERIALCM_COM3", "<file>:<line>" or "default"
};
Route RouteOf(int com);
// For a device path given on the command line: the COM number whose mapping names that path
// (so its base= applies), else the highest number that nothing maps; the library is then
// pointed at the path through SERIALCM_COM<n> in this process's own environment.
int ComForDevice(const std::string& path);

// Opens the port with the options' settings. On failure prints the one-line reason and
// returns the exit code; kExitOk when the port is open.
int OpenPort(const Options& o, Route& route);
// Closes the port; writes the trace first when one was asked for. Returns kExitFile when the
// trace could not be written, else kExitOk.
int ClosePort(const Options& o);

constexpr uint16_t kBufferSize = 32768;  // the port's input and output rings

// Takes what has arrived, up to max bytes (0 when nothing is waiting).
size_t TakeInput(uint8_t* buffer, uint16_t max);
// Queues bytes, waiting for room in the output ring; false when stop was asked meanwhile or the
// device is lost (LossSeen).
bool Send(const uint8_t* data, size_t n);

// The library's report of a lost device (an adapter pulled out, the far end hung up):
// LossSeen() is true once the engine has seen the device go (the open port calls itself closed,
// or a call recorded the loss). LossToReport() is true once, besides, every byte that came
// before the loss has been taken with TakeInput; text is then the library's record of the loss
// (the device's path and the system's error), for the one line qxterm prints.
bool LossSeen();
bool LossToReport(std::string& text);
// Called right after putBlock: true when it recorded the loss (and so queued nothing).
bool PutBlockLost();
// "COM<n> lost: <the library's text>"
std::string LossLine(const Options& o, const std::string& text);

int64_t NowUs();
// Set by SIGINT, SIGTERM and SIGHUP; the loops end cleanly when they see it.
extern volatile std::sig_atomic_t gStopSignal;
void CatchStopSignals();

// Prints "qxterm: <text>" on stderr (one line).
void Error(const std::string& text);

// ---- the modes
int RunTerminal(const Options& o, const Route& route);
int RunSend(const Options& o, const Route& route);
int RunReceive(const Options& o, const Route& route);
int RunList();

}  // namespace qxterm
