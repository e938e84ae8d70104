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
  Engine errors that an export does not turn into a status arrive as Pascal exceptions of class
  EQxscError (Code, ErrorClass, Message), which try ... except catches on every system: the unit
  switches the library to record mode when it is loaded (qx_set_error_mode) and, after each call
  of an export, raises EQxscError from the library's error record (qx_last_error) when the call
  recorded one. The export's neutral result (see the C header) has been returned by then. The
  commonest error is "port not open" (QXSC_ERROR_NOT_OPEN): the exports that raise it on a
  closed port are marked "raises when closed" below. InitPort and InitPortDontSetDTRRTS raise
  nothing (status 100 on failure); the reason of a failed open is in QxscLastError right after.
  Call every export from one thread. }
unit quarlix_serialcm2;

{$mode objfpc}{$H+}
{$macro on}

interface

uses
  SysUtils;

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
  QXSC_STATUS_DEVICE_LOST = 101;  { the open port's device went away }
  QXSC_STATUS_TIMEOUT = 1234;     { the expected data did not arrive in time }

  { Engine errors: the structured exception's code on Windows, and the port-not-open error. }
  QXSC_ENGINE_EXCEPTION_CODE = $E0515800;
  QXSC_ERROR_NOT_OPEN = -2007;    { class ECommNotOpen, "ie_NOpen - device not open" }
  QXSC_TICK_MS = 55;              { receive time limits are in ticks of 55 ms }

  { The error modes of qx_set_error_mode; the unit sets QX_ERRORS_RECORD when it is loaded. }
  QX_ERRORS_RAISE = 0;
  QX_ERRORS_RECORD = 1;

type
  { An error the library reported: Code is its error code field (a negative engine code, or
    the positive system error number of EInOutError), ErrorClass the library's class name
    (ECommNotOpen, EOutputBufferTooSmall, EInOutError, ...), Message its text. }
  EQxscError = class(Exception)
  private
    FCode: LongInt;
    FErrorClass: string;
  public
    constructor CreateRecorded(ACode: LongInt; const AErrorClass, AMessage: string);
    property Code: LongInt read FCode;
    property ErrorClass: string read FErrorClass;
  end;

{ The calling thread's error record as the last export call left it: True with its fields when
  that call recorded an error (InitPort's reason of a failed open, for one). }
function QxscLastError(out Code: LongInt; out ErrorClass, Message: string): Boolean;

{ ---- Settings and status }
{5}  procedure set_asyncstatus(Value: LongInt);
{6}  procedure clear_asyncstatus;
{7}  function AsyncStatus: LongInt;
{12} procedure set_comdelay(Value: Word);
{11} procedure set_comdelayenter(Value: Word);
{10} procedure set_board_response_multiply(Value: Word);
{4}  function board_response_multiply: Word;
{8}  function comtrace: Boolean;
{9}  function breakdetected: Boolean;
{25} procedure DoProcessCommunications; { raises when closed }
{13} function is_com_component_created: Boolean;
{26} function IsComPortOpen: Boolean;
{24} procedure wait_for_output_done;

{ ---- Delays }
{1}  procedure delay_in_microseconds_with_async(Microseconds: LongInt); { raises when closed (argument not 0) }
{44} procedure delay(Milliseconds: LongInt);
{45} procedure kdelay(Milliseconds: LongInt);

{ ---- Set-up and tear-down }
{58} procedure InitPort(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word);
{2}  procedure InitPortDontSetDTRRTS(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word);
{57} procedure DonePort;
{42} procedure change_baud_rate(Baud: LongInt);
{18} function get_comport_tracing: Boolean;
{19} function get_comport_baud: LongInt;
{17} function get_comport_outbuffused: LongInt;
{16} function get_comport_stopbits: LongInt;
{15} function get_comport_comnumber: LongInt;
{14} procedure set_comport_stopbits(Value: LongInt);

{ ---- Data transfer }
{46} procedure Putchar(C: AnsiChar); { raises when closed }
{51} procedure Putstring(constref Text: ShortString); { raises when closed (text not empty) }
{20} function putBlock(const Data; Count: LongInt): LongInt; { raises when closed }
{54} procedure Getchar(var Destination: AnsiChar); { raises when closed }
{53} procedure GetCharTimeout(var Destination: AnsiChar; Ticks: Word); { raises when closed }
{27} procedure GetBlockTimeout(var Buffer; Maximum: Word; var Received: Word; constref Terminators: TQxCharSet; Ticks: LongInt); { raises when closed (maximum not 0) }
{52} procedure GetStringTimeout(var Destination: ShortString; Maximum: Byte; constref Terminators: TQxCharSet; Ticks: Word); { raises when closed (maximum not 0) }
{43} procedure Waitdelay(Milliseconds: LongInt); { raises when closed }
{40} function charready: Boolean;
{22} function receiver_empty: Boolean;
{41} function transmitter_empty: Boolean;
{23} function CheckTE: Boolean; { raises when closed }
{39} procedure flushinbuffer;
{38} procedure flushoutbuffer;
{37} procedure bufferflush(Input, Output: Boolean);
{36} procedure DrainoutBuffer(Milliseconds: LongInt);
{28} function getlineerror: Word;

{ ---- Modem lines and breaks }
{34} procedure Setrts(OnOff: Boolean);
{33} procedure Setdtr(OnOff: Boolean);
{32} function checkdsr: Boolean;
{21} function checkcts: Boolean;
{31} function checkdtr: Boolean;
{30} function checkrts: Boolean;
{35} procedure Sendbreak(Ticks: Word); { raises when closed }
{3}  procedure Setbreak(OnOff: Boolean);
{29} function checklinebreak: Boolean;

{ ---- Trace }
{56} procedure InitTracing(Size: Word);
{55} procedure DumpTrace(constref Name: ShortString);
{49} procedure addtraceentry(Kind, C: AnsiChar);
{48} procedure AddTracestring(constref Text: ShortString);
{47} procedure AddTracestringtime(constref Text: ShortString);
{50} procedure dump_encode_file(constref Name: ShortString);

{ ---- The error channel (after the 58) }
{59} function qx_set_error_mode(Mode: LongInt): LongInt; QXSC_CALL; external QxscLibrary name 'qx_set_error_mode';
{60} function qx_last_error(Code: PLongInt; ClassNameBuffer: PAnsiChar; ClassSize: LongInt; MessageBuffer: PAnsiChar; MessageSize: LongInt): LongInt; QXSC_CALL; external QxscLibrary name 'qx_last_error';

implementation

{ The library's exports as they are; the interface's routines call them and then look at the
  error record. }
{5}  procedure Raw_set_asyncstatus(Value: LongInt); QXSC_CALL; external QxscLibrary name 'set_asyncstatus';
{6}  procedure Raw_clear_asyncstatus; QXSC_CALL; external QxscLibrary name 'clear_asyncstatus';
{7}  function Raw_AsyncStatus: LongInt; QXSC_CALL; external QxscLibrary name 'AsyncStatus';
{12} procedure Raw_set_comdelay(Value: Word); QXSC_CALL; external QxscLibrary name 'set_comdelay';
{11} procedure Raw_set_comdelayenter(Value: Word); QXSC_CALL; external QxscLibrary name 'set_comdelayenter';
{10} procedure Raw_set_board_response_multiply(Value: Word); QXSC_CALL; external QxscLibrary name 'set_board_response_multiply';
{4}  function Raw_board_response_multiply: Word; QXSC_CALL; external QxscLibrary name 'board_response_multiply';
{8}  function Raw_comtrace: Boolean; QXSC_CALL; external QxscLibrary name 'comtrace';
{9}  function Raw_breakdetected: Boolean; QXSC_CALL; external QxscLibrary name 'breakdetected';
{25} procedure Raw_DoProcessCommunications; QXSC_CALL; external QxscLibrary name 'DoProcessCommunications';
{13} function Raw_is_com_component_created: Boolean; QXSC_CALL; external QxscLibrary name 'is_com_component_created';
{26} function Raw_IsComPortOpen: Boolean; QXSC_CALL; external QxscLibrary name 'IsComPortOpen';
{24} procedure Raw_wait_for_output_done; QXSC_CALL; external QxscLibrary name 'wait_for_output_done';
{1}  procedure Raw_delay_in_microseconds_with_async(Microseconds: LongInt); QXSC_CALL; external QxscLibrary name 'delay_in_microseconds_with_async';
{44} procedure Raw_delay(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'delay';
{45} procedure Raw_kdelay(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'kdelay';
{58} procedure Raw_InitPort(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word); QXSC_CALL; external QxscLibrary name 'InitPort';
{2}  procedure Raw_InitPortDontSetDTRRTS(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word); QXSC_CALL; external QxscLibrary name 'InitPortDontSetDTRRTS';
{57} procedure Raw_DonePort; QXSC_CALL; external QxscLibrary name 'DonePort';
{42} procedure Raw_change_baud_rate(Baud: LongInt); QXSC_CALL; external QxscLibrary name 'change_baud_rate';
{18} function Raw_get_comport_tracing: Boolean; QXSC_CALL; external QxscLibrary name 'get_comport_tracing';
{19} function Raw_get_comport_baud: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_baud';
{17} function Raw_get_comport_outbuffused: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_outbuffused';
{16} function Raw_get_comport_stopbits: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_stopbits';
{15} function Raw_get_comport_comnumber: LongInt; QXSC_CALL; external QxscLibrary name 'get_comport_comnumber';
{14} procedure Raw_set_comport_stopbits(Value: LongInt); QXSC_CALL; external QxscLibrary name 'set_comport_stopbits';
{46} procedure Raw_Putchar(C: AnsiChar); QXSC_CALL; external QxscLibrary name 'Putchar';
{51} procedure Raw_Putstring(constref Text: ShortString); QXSC_CALL; external QxscLibrary name 'Putstring';
{20} function Raw_putBlock(const Data; Count: LongInt): LongInt; QXSC_CALL; external QxscLibrary name 'putBlock';
{54} procedure Raw_Getchar(var Destination: AnsiChar); QXSC_CALL; external QxscLibrary name 'Getchar';
{53} procedure Raw_GetCharTimeout(var Destination: AnsiChar; Ticks: Word); QXSC_CALL; external QxscLibrary name 'GetCharTimeout';
{27} procedure Raw_GetBlockTimeout(var Buffer; Maximum: Word; var Received: Word; constref Terminators: TQxCharSet; Ticks: LongInt); QXSC_CALL; external QxscLibrary name 'GetBlockTimeout';
{52} procedure Raw_GetStringTimeout(var Destination: ShortString; Maximum: Byte; constref Terminators: TQxCharSet; Ticks: Word); QXSC_CALL; external QxscLibrary name 'GetStringTimeout';
{43} procedure Raw_Waitdelay(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'Waitdelay';
{40} function Raw_charready: Boolean; QXSC_CALL; external QxscLibrary name 'charready';
{22} function Raw_receiver_empty: Boolean; QXSC_CALL; external QxscLibrary name 'receiver_empty';
{41} function Raw_transmitter_empty: Boolean; QXSC_CALL; external QxscLibrary name 'transmitter_empty';
{23} function Raw_CheckTE: Boolean; QXSC_CALL; external QxscLibrary name 'CheckTE';
{39} procedure Raw_flushinbuffer; QXSC_CALL; external QxscLibrary name 'flushinbuffer';
{38} procedure Raw_flushoutbuffer; QXSC_CALL; external QxscLibrary name 'flushoutbuffer';
{37} procedure Raw_bufferflush(Input, Output: Boolean); QXSC_CALL; external QxscLibrary name 'bufferflush';
{36} procedure Raw_DrainoutBuffer(Milliseconds: LongInt); QXSC_CALL; external QxscLibrary name 'DrainoutBuffer';
{28} function Raw_getlineerror: Word; QXSC_CALL; external QxscLibrary name 'getlineerror';
{34} procedure Raw_Setrts(OnOff: Boolean); QXSC_CALL; external QxscLibrary name 'Setrts';
{33} procedure Raw_Setdtr(OnOff: Boolean); QXSC_CALL; external QxscLibrary name 'Setdtr';
{32} function Raw_checkdsr: Boolean; QXSC_CALL; external QxscLibrary name 'checkdsr';
{21} function Raw_checkcts: Boolean; QXSC_CALL; external QxscLibrary name 'checkcts';
{31} function Raw_checkdtr: Boolean; QXSC_CALL; external QxscLibrary name 'checkdtr';
{30} function Raw_checkrts: Boolean; QXSC_CALL; external QxscLibrary name 'checkrts';
{35} procedure Raw_Sendbreak(Ticks: Word); QXSC_CALL; external QxscLibrary name 'Sendbreak';
{3}  procedure Raw_Setbreak(OnOff: Boolean); QXSC_CALL; external QxscLibrary name 'Setbreak';
{29} function Raw_checklinebreak: Boolean; QXSC_CALL; external QxscLibrary name 'checklinebreak';
{56} procedure Raw_InitTracing(Size: Word); QXSC_CALL; external QxscLibrary name 'InitTracing';
{55} procedure Raw_DumpTrace(constref Name: ShortString); QXSC_CALL; external QxscLibrary name 'DumpTrace';
{49} procedure Raw_addtraceentry(Kind, C: AnsiChar); QXSC_CALL; external QxscLibrary name 'addtraceentry';
{48} procedure Raw_AddTracestring(constref Text: ShortString); QXSC_CALL; external QxscLibrary name 'AddTracestring';
{47} procedure Raw_AddTracestringtime(constref Text: ShortString); QXSC_CALL; external QxscLibrary name 'AddTracestringtime';
{50} procedure Raw_dump_encode_file(constref Name: ShortString); QXSC_CALL; external QxscLibrary name 'dump_encode_file';

constructor EQxscError.CreateRecorded(ACode: LongInt; const AErrorClass, AMessage: string);
begin
  inherited Create(AMessage);
  FCode := ACode;
  FErrorClass := AErrorClass;
end;

function QxscLastError(out Code: LongInt; out ErrorClass, Message: string): Boolean;
var
  ClassBuffer: array[0..63] of AnsiChar;
  MessageBuffer: array[0..2047] of AnsiChar;
begin
  Code := 0;
  Result := qx_last_error(@Code, @ClassBuffer[0], SizeOf(ClassBuffer), @MessageBuffer[0], SizeOf(MessageBuffer)) <> 0;
  ErrorClass := StrPas(PAnsiChar(@ClassBuffer[0]));
  Message := StrPas(PAnsiChar(@MessageBuffer[0]));
end;

procedure RaiseRecordedError;
var
  Code: LongInt;
  ErrorClass, Message: string;
begin
  if QxscLastError(Code, ErrorClass, Message) then
    raise EQxscError.CreateRecorded(Code, ErrorClass, Message);
end;

procedure set_asyncstatus(Value: LongInt);
begin
  Raw_set_asyncstatus(Value);
  RaiseRecordedError;
end;

procedure clear_asyncstatus;
begin
  Raw_clear_asyncstatus;
  RaiseRecordedError;
end;

function AsyncStatus: LongInt;
begin
  Result := Raw_AsyncStatus;
  RaiseRecordedError;
end;

procedure set_comdelay(Value: Word);
begin
  Raw_set_comdelay(Value);
  RaiseRecordedError;
end;

procedure set_comdelayenter(Value: Word);
begin
  Raw_set_comdelayenter(Value);
  RaiseRecordedError;
end;

procedure set_board_response_multiply(Value: Word);
begin
  Raw_set_board_response_multiply(Value);
  RaiseRecordedError;
end;

function board_response_multiply: Word;
begin
  Result := Raw_board_response_multiply;
  RaiseRecordedError;
end;

function comtrace: Boolean;
begin
  Result := Raw_comtrace;
  RaiseRecordedError;
end;

function breakdetected: Boolean;
begin
  Result := Raw_breakdetected;
  RaiseRecordedError;
end;

procedure DoProcessCommunications;
begin
  Raw_DoProcessCommunications;
  RaiseRecordedError;
end;

function is_com_component_created: Boolean;
begin
  Result := Raw_is_com_component_created;
  RaiseRecordedError;
end;

function IsComPortOpen: Boolean;
begin
  Result := Raw_IsComPortOpen;
  RaiseRecordedError;
end;

procedure wait_for_output_done;
begin
  Raw_wait_for_output_done;
  RaiseRecordedError;
end;

procedure delay_in_microseconds_with_async(Microseconds: LongInt);
begin
  Raw_delay_in_microseconds_with_async(Microseconds);
  RaiseRecordedError;
end;

procedure delay(Milliseconds: LongInt);
begin
  Raw_delay(Milliseconds);
  RaiseRecordedError;
end;

procedure kdelay(Milliseconds: LongInt);
begin
  Raw_kdelay(Milliseconds);
  RaiseRecordedError;
end;

procedure InitPort(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word);
begin
  Raw_InitPort(Port, Baud, Parity, DataBits, StopBits, InSize, OutSize);
end;

procedure InitPortDontSetDTRRTS(Port: Word; Baud: LongInt; Parity: AnsiChar; DataBits, StopBits, InSize, OutSize: Word);
begin
  Raw_InitPortDontSetDTRRTS(Port, Baud, Parity, DataBits, StopBits, InSize, OutSize);
end;

procedure DonePort;
begin
  Raw_DonePort;
  RaiseRecordedError;
end;

procedure change_baud_rate(Baud: LongInt);
begin
  Raw_change_baud_rate(Baud);
  RaiseRecordedError;
end;

function get_comport_tracing: Boolean;
begin
  Result := Raw_get_comport_tracing;
  RaiseRecordedError;
end;

function get_comport_baud: LongInt;
begin
  Result := Raw_get_comport_baud;
  RaiseRecordedError;
end;

function get_comport_outbuffused: LongInt;
begin
  Result := Raw_get_comport_outbuffused;
  RaiseRecordedError;
end;

function get_comport_stopbits: LongInt;
begin
  Result := Raw_get_comport_stopbits;
  RaiseRecordedError;
end;

function get_comport_comnumber: LongInt;
begin
  Result := Raw_get_comport_comnumber;
  RaiseRecordedError;
end;

procedure set_comport_stopbits(Value: LongInt);
begin
  Raw_set_comport_stopbits(Value);
  RaiseRecordedError;
end;

procedure Putchar(C: AnsiChar);
begin
  Raw_Putchar(C);
  RaiseRecordedError;
end;

procedure Putstring(constref Text: ShortString);
begin
  Raw_Putstring(Text);
  RaiseRecordedError;
end;

function putBlock(const Data; Count: LongInt): LongInt;
begin
  Result := Raw_putBlock(Data, Count);
  RaiseRecordedError;
end;

procedure Getchar(var Destination: AnsiChar);
begin
  Raw_Getchar(Destination);
  RaiseRecordedError;
end;

procedure GetCharTimeout(var Destination: AnsiChar; Ticks: Word);
begin
  Raw_GetCharTimeout(Destination, Ticks);
  RaiseRecordedError;
end;

procedure GetBlockTimeout(var Buffer; Maximum: Word; var Received: Word; constref Terminators: TQxCharSet; Ticks: LongInt);
begin
  Raw_GetBlockTimeout(Buffer, Maximum, Received, Terminators, Ticks);
  RaiseRecordedError;
end;

procedure GetStringTimeout(var Destination: ShortString; Maximum: Byte; constref Terminators: TQxCharSet; Ticks: Word);
begin
  Raw_GetStringTimeout(Destination, Maximum, Terminators, Ticks);
  RaiseRecordedError;
end;

procedure Waitdelay(Milliseconds: LongInt);
begin
  Raw_Waitdelay(Milliseconds);
  RaiseRecordedError;
end;

function charready: Boolean;
begin
  Result := Raw_charready;
  RaiseRecordedError;
end;

function receiver_empty: Boolean;
begin
  Result := Raw_receiver_empty;
  RaiseRecordedError;
end;

function transmitter_empty: Boolean;
begin
  Result := Raw_transmitter_empty;
  RaiseRecordedError;
end;

function CheckTE: Boolean;
begin
  Result := Raw_CheckTE;
  RaiseRecordedError;
end;

procedure flushinbuffer;
begin
  Raw_flushinbuffer;
  RaiseRecordedError;
end;

procedure flushoutbuffer;
begin
  Raw_flushoutbuffer;
  RaiseRecordedError;
end;

procedure bufferflush(Input, Output: Boolean);
begin
  Raw_bufferflush(Input, Output);
  RaiseRecordedError;
end;

procedure DrainoutBuffer(Milliseconds: LongInt);
begin
  Raw_DrainoutBuffer(Milliseconds);
  RaiseRecordedError;
end;

function getlineerror: Word;
begin
  Result := Raw_getlineerror;
  RaiseRecordedError;
end;

procedure Setrts(OnOff: Boolean);
begin
  Raw_Setrts(OnOff);
  RaiseRecordedError;
end;

procedure Setdtr(OnOff: Boolean);
begin
  Raw_Setdtr(OnOff);
  RaiseRecordedError;
end;

function checkdsr: Boolean;
begin
  Result := Raw_checkdsr;
  RaiseRecordedError;
end;

function checkcts: Boolean;
begin
  Result := Raw_checkcts;
  RaiseRecordedError;
end;

function checkdtr: Boolean;
begin
  Result := Raw_checkdtr;
  RaiseRecordedError;
end;

function checkrts: Boolean;
begin
  Result := Raw_checkrts;
  RaiseRecordedError;
end;

procedure Sendbreak(Ticks: Word);
begin
  Raw_Sendbreak(Ticks);
  RaiseRecordedError;
end;

procedure Setbreak(OnOff: Boolean);
begin
  Raw_Setbreak(OnOff);
  RaiseRecordedError;
end;

function checklinebreak: Boolean;
begin
  Result := Raw_checklinebreak;
  RaiseRecordedError;
end;

procedure InitTracing(Size: Word);
begin
  Raw_InitTracing(Size);
  RaiseRecordedError;
end;

procedure DumpTrace(constref Name: ShortString);
begin
  Raw_DumpTrace(Name);
  RaiseRecordedError;
end;

procedure addtraceentry(Kind, C: AnsiChar);
begin
  Raw_addtraceentry(Kind, C);
  RaiseRecordedError;
end;

procedure AddTracestring(constref Text: ShortString);
begin
  Raw_AddTracestring(Text);
  RaiseRecordedError;
end;

procedure AddTracestringtime(constref Text: ShortString);
begin
  Raw_AddTracestringtime(Text);
  RaiseRecordedError;
end;

procedure dump_encode_file(constref Name: ShortString);
begin
  Raw_dump_encode_file(Name);
  RaiseRecordedError;
end;

initialization
  qx_set_error_mode(QX_ERRORS_RECORD);
end.
