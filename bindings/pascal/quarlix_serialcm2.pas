{ Free Pascal unit of the quarlix_serialcm2 serial-port library: its 58 exports with their
  native types.

  Windows: quarlix_serialcm2.dll (32-bit), every export stdcall, imported by its undecorated
           name; the number in braces before each declaration is its ordinal.
  Linux:   libquarlix_serialcm2.so (linked as -lquarlix_serialcm2), every export cdecl.
  Defining QXSC_WINDOWS_BRANCH compiles the Windows declarations on any system (a check of that
  branch where no Windows target is installed).

  Types: booleans are one byte (Boolean), characters are AnsiChar, short strings are
  ShortString passed by reference (constref for inputs, var for GetStringTimeout's destination),
  character sets are TQxCharSet (set of AnsiChar: 32 bytes, the library's bit layout) passed by
  reference.

  Errors: outcomes come back in the status word (AsyncStatus, the QXSC_STATUS_ constants).
  Engine errors that an export does not turn into a status are raised the platform's way: on
  Windows a structured exception with the code QXSC_ENGINE_EXCEPTION_CODE, natively a C++
  exception, which a Pascal program cannot catch (it ends the program). The commonest is "port
  not open" (QXSC_ERROR_NOT_OPEN): the exports that raise it on a closed port are marked
  "raises when closed" below; test IsComPortOpen first. Call every export from one thread. }
unit quarlix_serialcm2;

{$mode objfpc}{$H+}
{$macro on}

interface

{$if defined(MSWINDOWS) or defined(QXSC_WINDOWS_BRANCH)}
  {$define QXSC_CALL:=stdcall}
const
  QxscLibrary = 'quarlix_serialcm2.dll';
{$else}
  {$define QXSC_CALL:=cdecl}
const
  QxscLibrary = 'quarlix_serialcm2';
{$endif}

type
  TQxCharSet = set of AnsiChar;

const
  { Status word values; any other value is one the host stored with set_asyncstatus. }
  QXSC_STATUS_OK = 0;             { success, or no line error pending }
  QXSC_STATUS_RX_OVERFLOW = 1;    { line error: receive buffer overflow }
  QXSC_STATUS_OVERRUN = 2;        { line error: overrun }
  QXSC_STATUS_PARITY = 3;         { line error: parity error }
  QXSC_STATUS_FRAMING = 4;        { line error: framing error (a received break reads 0) }
  QXSC_STATUS_OPEN_FAILED = 100;  { InitPort / InitPortDontSetDTRRTS could not open }
  QXSC_STATUS_TIMEOUT = 1234;     { the expected data did not arrive in time }

  { Engine errors: the structured exception's code on Windows, and the port-not-open error. }
  QXSC_ENGINE_EXCEPTION_CODE = $E0515800;
  QXSC_ERROR_NOT_OPEN = -2007;    { class ECommNotOpen, "ie_NOpen - device not open" }
  QXSC_TICK_MS = 55;              { receive time limits are in ticks of 55 ms }

{ ---- Settings and status }
{5}  procedure set_asyncstatus(Value: LongInt); QXSC_CALL; external QxscLibrary name 'set_asyncstatus';
{6}  procedure clear_asyncstatus; QXSC_CALL; external QxscLibrary name 'clear_asyncstatus';
{7}  function AsyncStatus: LongInt; QXSC_CALL; external QxscLibrary name 'AsyncStatus';
{12} procedure set_comdelay(Value: Word); QXSC_CALL; external QxscLibrary name 'set_comdelay';
{11} procedure set_comdelayenter(Value: Word); QXSC_CALL; external QxscLibrary name 'set_comdelayenter';
{10} procedure set_board_response_multiply(Value: Word); QXSC_CALL; external QxscLibrary name 'set_board_response_multiply';
{4}  function board_response_multiply: Word; QXSC_CALL; external QxscLibrary name 'board_response_multiply';
{8}  function comtrace: Boolean; QXSC_CALL; external QxscLibrary name 'comtrace';
{9}  function breakdetected: Boolean; QXSC_CALL; external QxscLibrary name 'breakdetected';
{25} procedure DoProcessCommunications; QXSC_CALL; external QxscLibrary name 'DoProcessCommunications'; { raises when closed }
{13} function is_com_component_created: Boolean; QXSC_CALL; external QxscLibrary name 'is_com_component_created';
{26} function IsComPortOpen: Boolean; QXSC_CALL; external QxscLibrary name 'IsComPortOpen';
{24} procedure wait_for_output_done; QXSC_CALL; external QxscLibrary name 'wait_for_output_done';

{ ---- Delays }
{1}  procedure delay_in_microseconds_with_async(Microseconds: LongInt); QXSC_CALL; external QxscLibrary name 'delay_in_microseconds_with_async'; { raises when closed (argument not 0) }
{44} procedure delay(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'delay';
{45} procedure kdelay(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'kdelay';

{ ---- Set-up and tear-down }
{58} procedure InitPort(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word); QXSC_CALL; external QxscLibrary name 'InitPort';
{2}  procedure InitPortDontSetDTRRTS(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word); QXSC_CALL; external QxscLibrary name 'InitPortDontSetDTRRTS';
{57} procedure DonePort; QXSC_CALL; external QxscLibrary name 'DonePort';
{42} procedure change_baud_rate(Baud: LongInt); QXSC_CALL; external QxscLibrary name 'change_baud_rate';
{18} function get_comport_tracing: Boolean; QXSC_CALL; external QxscLibrary name 'get_comport_tracing';
{19} function get_comport_baud: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_baud';
{17} function get_comport_outbuffused: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_outbuffused';
{16} function get_comport_stopbits: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_stopbits';
{15} function get_comport_comnumber: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_comnumber';
{14} procedure set_comport_stopbits(Value: LongInt); QXSC_CALL; external QxscLibrary name 'set_comport_stopbits';

{ ---- Data transfer }
{46} procedure Putchar(C: AnsiChar); QXSC_CALL; external QxscLibrary name 'Putchar'; { raises when closed }
{51} procedure Putstring(constref Text: ShortString); QXSC_CALL; external QxscLibrary name 'Putstring'; { raises when closed (text not empty) }
{20} function putBlock(const Data; Count: LongInt): LongInt; QXSC_CALL; external QxscLibrary name 'putBlock'; { raises when closed }
{54} procedure Getchar(var Destination: AnsiChar); QXSC_CALL; external QxscLibrary name 'Getchar'; { raises when closed }
{53} procedure GetCharTimeout(var Destination: AnsiChar; Ticks: Word); QXSC_CALL; external QxscLibrary name 'GetCharTimeout'; { raises when closed }
{27} procedure GetBlockTimeout(var Buffer; Maximum: Word; var Received: Word; constref Terminators: TQxCharSet; Ticks: LongInt); QXSC_CALL; external QxscLibrary name 'GetBlockTimeout'; { raises when closed (maximum not 0) }
{52} procedure GetStringTimeout(var Destination: ShortString; Maximum: Byte; constref Terminators: TQxCharSet; Ticks: Word); QXSC_CALL; external QxscLibrary name 'GetStringTimeout'; { raises when closed (maximum not 0) }
{43} procedure Waitdelay(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'Waitdelay'; { raises when closed }
{40} function charready: Boolean; QXSC_CALL; external QxscLibrary name 'charready';
{22} function receiver_empty: Boolean; QXSC_CALL; external QxscLibrary name 'receiver_empty';
{41} function transmitter_empty: Boolean; QXSC_CALL; external QxscLibrary name 'transmitter_empty';
{23} function CheckTE: Boolean; QXSC_CALL; external QxscLibrary name 'CheckTE'; { raises when closed }
{39} procedure flushinbuffer; QXSC_CALL; external QxscLibrary name 'flushinbuffer';
{38} procedure flushoutbuffer; QXSC_CALL; external QxscLibrary name 'flushoutbuffer';
{37} procedure bufferflush(Input, Output: Boolean); QXSC_CALL; external QxscLibrary name 'bufferflush';
{36} procedure DrainoutBuffer(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'DrainoutBuffer';
{28} function getlineerror: Word; QXSC_CALL; external QxscLibrary name 'getlineerror';

{ ---- Modem lines and breaks }
{34} procedure Setrts(OnOff: Boolean); QXSC_CALL; external QxscLibrary name 'Setrts';
{33} procedure Setdtr(OnOff: Boolean); QXSC_CALL; external QxscLibrary name 'Setdtr';
{32} function checkdsr: Boolean; QXSC_CALL; external QxscLibrary name 'checkdsr';
{21} function checkcts: Boolean; QXSC_CALL; external QxscLibrary name 'checkcts';
{31} function checkdtr: Boolean; QXSC_CALL; external QxscLibrary name 'checkdtr';
{30} function checkrts: Boolean; QXSC_CALL; external QxscLibrary name 'checkrts';
{35} procedure Sendbreak(Ticks: Word); QXSC_CALL; external QxscLibrary name 'Sendbreak'; { raises when closed }
{3}  procedure Setbreak(OnOff: Boolean); QXSC_CALL; external QxscLibrary name 'Setbreak';
{29} function checklinebreak: Boolean; QXSC_CALL; external QxscLibrary name 'checklinebreak';

{ ---- Trace }
{56} procedure InitTracing(Size: Word); QXSC_CALL; external QxscLibrary name 'InitTracing';
{55} procedure DumpTrace(constref Name: ShortString); QXSC_CALL; external QxscLibrary name 'DumpTrace';
{49} procedure addtraceentry(Kind, C: AnsiChar); QXSC_CALL; external QxscLibrary name 'addtraceentry';
{48} procedure AddTracestring(constref Text: ShortString); QXSC_CALL; external QxscLibrary name 'AddTracestring';
{47} procedure AddTracestringtime(constref Text: ShortString); QXSC_CALL; external QxscLibrary name 'AddTracestringtime';
{50} procedure dump_encode_file(constref Name: ShortString); QXSC_CALL; external QxscLibrary name 'dump_encode_file';

implementation

end.
