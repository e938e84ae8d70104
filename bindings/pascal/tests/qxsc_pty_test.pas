{ Drives the native library through the unit over a pty whose far end echoes (the pty rig
  maps COM n to it; n comes from QX_TEST_COM): open, send, terminated receive with a set,
  blocks, a time-out, a trace dump, close. The trace file is the first argument. Exit code 0
  when every check passed; each failed check prints one line.
  The library's errors arrive as EQxscError inside try ... except, and the program goes on:
  a call on the port after a failed open, a block larger than the ring, a close whose trace
  cannot be written. }
program qxsc_pty_test;

{$mode objfpc}{$H+}

uses
  SysUtils, Classes, quarlix_serialcm2;

{$linklib c}
function setenv(Name, Value: PAnsiChar; Overwrite: LongInt): LongInt; cdecl; external;

var
  Failures: Integer = 0;

procedure Check(Ok: Boolean; const What: string);
begin
  if Ok then
    WriteLn('ok   ', What)
  else
  begin
    WriteLn('FAIL ', What);
    Inc(Failures);
  end;
end;

{ Runs Call and checks that it raised EQxscError of the library's class Wanted. }
procedure ExpectError(Call: TProcedure; const Wanted, What: string);
var
  Got: string;
begin
  Got := 'nothing';
  try
    Call;
  except
    on E: EQxscError do
      Got := Format('%s %d "%s"', [E.ErrorClass, E.Code, E.Message]);
  end;
  Check(Pos(Wanted + ' ', Got) = 1, Format('%s raises %s (%s)', [What, Wanted, Got]));
end;

procedure SendOne;
begin
  Putchar('x');
end;

procedure SendTooMuch;
var
  Big: array[0..4999] of Byte;
begin
  FillChar(Big, SizeOf(Big), 0);
  putBlock(Big, SizeOf(Big));
end;

procedure Close;
begin
  DonePort;
end;

function Shown(const S: ShortString): string;
var
  I: Integer;
begin
  Result := '';
  for I := 1 to Length(S) do
    if (S[I] < ' ') or (S[I] > '~') then
      Result := Result + Format('[%.2X]', [Ord(S[I])])
    else
      Result := Result + S[I];
end;

var
  Com: Word;
  S: ShortString;
  Sent, Got: array[0..255] of Byte;
  I: Integer;
  Count: Word;
  C: AnsiChar;
  TraceName: ShortString;
  Trace: TStringList;
  Code: LongInt;
  ErrorClass, Message: string;
  Recorded: Boolean;
begin
  Com := StrToInt(GetEnvironmentVariable('QX_TEST_COM'));
  TraceName := ParamStr(1);
  Check((SizeOf(TQxCharSet) = 32) and (SizeOf(ShortString) = 256), 'a set of AnsiChar is 32 bytes, a ShortString 256');

  Check(not IsComPortOpen and not charready and (getlineerror = 0) and receiver_empty,
        'closed port: not open, nothing waiting, no line error');

  { A port that does not open: status 100, the reason in the record, and a call on the port
    after it raises a Pascal exception instead of ending the program. }
  setenv('SERIALCM_COM99', '/nonexistent/qx-pascal-port', 1);
  InitPort(99, 9600, 'N', 8, 1, 4096, 4096);
  Recorded := QxscLastError(Code, ErrorClass, Message);
  Check(Recorded and (ErrorClass = 'EBadId') and (Pos('/nonexistent/qx-pascal-port', Message) > 0),
        Format('a failed open records why: %s "%s"', [ErrorClass, Message]));
  Check(AsyncStatus = QXSC_STATUS_OPEN_FAILED, 'and leaves status 100');
  ExpectError(@SendOne, 'ECommNotOpen', 'Putchar after the failed open');

  InitPort(Com, 9600, 'N', 8, 1, 4096, 4096);
  Check((AsyncStatus = QXSC_STATUS_OK) and IsComPortOpen, Format('COM%d opens (status %d)', [Com, AsyncStatus]));
  Check(get_comport_comnumber = Com, 'the port knows its number');
  InitTracing(1000);

  Putstring('hello pascal'#13);
  S := '';
  GetStringTimeout(S, 64, [#13, #10], 90);
  Check((AsyncStatus = QXSC_STATUS_OK) and (S = 'hello pascal'#13),
        Format('echo up to the carriage return: "%s" (status %d)', [Shown(S), AsyncStatus]));

  Putstring('abc;def');
  GetStringTimeout(S, 64, [';'], 90);
  Check(S = 'abc;', Format('the receive ends at the set''s member: "%s"', [Shown(S)]));
  GetStringTimeout(S, 3, [], 90);
  Check((S = 'def') and (AsyncStatus = QXSC_STATUS_OK), Format('then the maximum ends it: "%s"', [Shown(S)]));

  for I := 0 to 255 do
    Sent[I] := I;
  Check(putBlock(Sent, 256) = 0, 'a block of every byte value is queued');
  FillChar(Got, SizeOf(Got), 0);
  Count := 0;
  GetBlockTimeout(Got, 256, Count, [], 90);
  Check((Count = 256) and CompareMem(@Sent, @Got, 256) and (AsyncStatus = QXSC_STATUS_OK),
        Format('and comes back whole (%d bytes, status %d)', [Count, AsyncStatus]));

  ExpectError(@SendTooMuch, 'EOutputBufferTooSmall', 'a block larger than the ring');
  Check(get_comport_outbuffused = 0, 'and queues nothing');

  Putchar('Z');
  C := #0;
  GetCharTimeout(C, 90);
  Check(C = 'Z', 'one character each way');

  GetStringTimeout(S, 10, [#13], 2);
  Check(AsyncStatus = QXSC_STATUS_TIMEOUT, Format('nothing sent: time-out status (%d)', [AsyncStatus]));

  AddTracestring('from pascal');
  DumpTrace(TraceName);
  DonePort;
  Check(not IsComPortOpen, 'DonePort closes the port');

  Trace := TStringList.Create;
  try
    if FileExists(TraceName) then
      Trace.LoadFromFile(TraceName);
    Check((Pos('Transmit', Trace.Text) > 0) and (Pos('hello[20]pascal[0D]', Trace.Text) > 0)
          and (Pos('from[20]pascal', Trace.Text) > 0), 'the trace file holds the traffic and the note');
  finally
    Trace.Free;
  end;

  { A close whose trace cannot be written (its file name taken by a folder): the port closes
    all the same and the close raises the input/output error. }
  InitPort(Com, 9600, 'N', 8, 1, 4096, 4096);
  InitTracing(100);
  Putchar('t');
  DeleteFile(TraceName);
  CreateDir(TraceName);
  ExpectError(@Close, 'EInOutError', 'DonePort with a trace that cannot be written');
  Check(not IsComPortOpen, 'and the port is closed');
  RemoveDir(TraceName);

  if Failures > 0 then
  begin
    WriteLn(Failures, ' failed');
    Halt(1);
  end;
end.
