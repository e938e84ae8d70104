"""A small scripted COM port control server for what ser2net cannot be made to do: one
loopback listener per behaviour, each connection served by a short script.

  refuse    agrees to BINARY and SGA, refuses the COM port option; echoes data
  plain     no telnet at all: a text greeting, then it reads and answers nothing (a server that
            does not speak the protocol)
  round     agrees to everything; answers SET-BAUDRATE with the speed rounded down to a
            standard one, the other settings with the value asked
  drop      agrees; at the first request it sends the first half of an answer and closes
  inband    agrees; sends data holding 0xFF bytes, option requests, NOP and a notification
            mixed into it; when the client has refused both option requests it sends "ok"
  flood     agrees; then one subnegotiation of 256 KiB, followed by the data "after"; echoes
  suspend   agrees and answers as "round" does without rounding; sends FLOWCONTROL-SUSPEND,
            and RESUME a second later; data that comes while suspended is answered with
            "early:" and the data, data after the resume is echoed
  close     agrees and answers as "suspend" does; notifies the modem state every 20 ms, so the
            client always has input unread, and reads data slowly (about 50 KB/s, a slow line);
            counts the data and the requests to discard it (PURGE-DATA) until the client's end.
            The next connection is greeted with "close:<data bytes>:<sum of them>:<discards>:
            <fin|reset>\n" about the one before (or "close:none\n")

Every connection ends after CONNECTION_LIMIT_S, and each listener serves at most
MAX_CONNECTIONS; only 127.0.0.1 is used.
"""
import socket
import socketserver
import threading
import time

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
COM = 44
CONNECTION_LIMIT_S = 20.0
MAX_CONNECTIONS = 64
STANDARD_SPEEDS = (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
BEHAVIOURS = ("refuse", "plain", "round", "drop", "inband", "flood", "suspend", "close", "nolines")


def sb(cmd, value=b""):
    return bytes([IAC, SB, COM, cmd]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


class Telnet:
    """The server side of one connection: splits what the client sends into data, option
    requests and COM port subnegotiations."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.buf = bytearray()
        self.data = bytearray()
        self.options = []   # (verb, option) in the order they came
        self.requests = []  # (command, value bytes)

    def send(self, b):
        self.sock.sendall(b)

    def pump(self, seconds):
        """Reads for up to `seconds` (never past the connection's deadline); False at the end."""
        end = min(time.monotonic() + seconds, self.deadline)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return True
            except OSError:
                return False
            if not chunk:
                return False
            self.buf += chunk
            self._parse()

    def _parse(self):
        b = self.buf
        i = 0
        while i < len(b):
            if b[i] != IAC:
                self.data.append(b[i])
                i += 1
                continue
            if i + 1 >= len(b):
                break
            verb = b[i + 1]
            if verb == IAC:
                self.data.append(IAC)
                i += 2
            elif verb in (WILL, WONT, DO, DONT):
                if i + 2 >= len(b):
                    break
                self.options.append((verb, b[i + 2]))
                i += 3
            elif verb == SB:
                end = b.find(bytes([IAC, SE]), i + 2)
                while end > 0 and b[end - 1] == IAC and (end - (i + 2)) % 2 == 1:
                    end = b.find(bytes([IAC, SE]), end + 1)
                if end < 0:
                    break
                body = bytes(b[i + 2:end]).replace(b"\xff\xff", b"\xff")
                if len(body) >= 2 and body[0] == COM:
                    self.requests.append((body[1], body[2:]))
                i = end + 2
            else:
                i += 2
        del b[:i]

    def agree(self, com=True):
        """Answers the client's offers: yes to BINARY and SGA, and to the COM port option when com."""
        for verb, opt in self.options:
            if verb == WILL:
                self.send(bytes([IAC, DO if opt in (0, 3) or (opt == COM and com) else DONT, opt]))
            elif verb == DO:
                self.send(bytes([IAC, WILL if opt in (0, 3) else WONT, opt]))
        self.options.clear()


def answer(cmd, value, rounding):
    if cmd == 1 and len(value) == 4:
        speed = int.from_bytes(value, "big")
        if rounding and speed:
            speed = max([s for s in STANDARD_SPEEDS if s <= speed] or [STANDARD_SPEEDS[0]])
        return sb(101, speed.to_bytes(4, "big"))
    return sb(cmd + 100, value)


def serve_close(t, sock, server):
    """The "close" behaviour: what reached this server before the client's end, and how it ended."""
    with server.count_lock:
        sock.sendall(("close:%s\n" % (server.report or "none")).encode())
    t.agree()
    count, total, purges, how = 0, 0, 0, "timeout"
    next_notify = 0.0
    while time.monotonic() < t.deadline:
        now = time.monotonic()
        if now >= next_notify:
            try:
                t.send(sb(107, b"\x30"))
            except OSError:
                pass
            next_notify = now + 0.02
        sock.settimeout(0.02)
        try:
            chunk = sock.recv(1024)
        except socket.timeout:
            continue
        except ConnectionResetError:
            how = "reset"
            break
        except OSError:
            how = "reset"
            break
        if not chunk:
            how = "fin"
            break
        t.buf += chunk
        t._parse()
        t.agree()
        count += len(t.data)
        total = (total + sum(t.data)) & 0xFFFFFFFF
        t.data.clear()
        while t.requests:
            cmd, value = t.requests.pop(0)
            if cmd == 12 and value in (b"\x02", b"\x03"):
                purges += 1
            try:
                t.send(answer(cmd, value, False))
            except OSError:
                pass
        time.sleep(0.02)
    with server.count_lock:
        server.report = "%d:%d:%d:%s" % (count, total, purges, how)


def serve(behaviour, sock, server=None):
    deadline = time.monotonic() + CONNECTION_LIMIT_S
    t = Telnet(sock, deadline)
    if behaviour == "close":
        if t.pump(0.1):
            serve_close(t, sock, server)
        return
    if behaviour == "plain":
        sock.sendall(b"hello from a plain TCP server\r\n")
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = sock.recv(4096)
            except (socket.timeout, OSError):
                return
            if not chunk:
                return
        return
    if not t.pump(0.3):
        return
    t.agree(com=behaviour != "refuse")
    if behaviour == "inband":
        t.send(b"a\xff\xffb" + bytes([IAC, DO, 24]) + b"c" + bytes([IAC, NOP]) + b"\xff\xff" +
               bytes([IAC, WILL, 31]) + sb(106, b"\x10") + b"d")
    if behaviour == "flood":
        t.send(bytes([IAC, SB, COM, 106]))
        chunk = b"\x10" * 4096
        for _ in range(64):  # 256 KiB of one subnegotiation
            t.send(chunk)
        t.send(bytes([IAC, SE]) + b"after")
    inband_done = False
    resume_at = None
    if behaviour == "suspend":
        t.send(sb(108))
        resume_at = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        if not t.pump(0.05):
            return
        if behaviour != "inband":
            t.agree(com=behaviour != "refuse")
        if behaviour == "suspend":
            if resume_at is not None and t.data:
                t.send(b"early:" + bytes(t.data).replace(b"\xff", b"\xff\xff"))
                t.data.clear()
            if resume_at is not None and time.monotonic() >= resume_at:
                t.send(sb(109))
                resume_at = None
        if t.data and behaviour in ("refuse", "round", "drop", "flood", "suspend"):
            t.send(bytes(t.data).replace(b"\xff", b"\xff\xff"))
            t.data.clear()
        if behaviour == "inband" and not inband_done:
            seen = set(t.options)
            if (WONT, 24) in seen and (DONT, 31) in seen:
                t.send(b"ok")
                inband_done = True
        while t.requests:
            cmd, value = t.requests.pop(0)
            if behaviour == "drop":
                t.send(bytes([IAC, SB, COM, cmd + 100])[:4] + value[:1])
                time.sleep(0.05)
                return
            # "nolines": a server whose device has no modem lines answers no DTR or RTS request.
            if behaviour == "nolines" and cmd == 5 and value[:1] and value[0] in (8, 9, 11, 12):
                continue
            t.send(answer(cmd, value, behaviour == "round"))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        with server.count_lock:
            server.count += 1
            if server.count > MAX_CONNECTIONS:
                return
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(server.behaviour, self.request, server)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, behaviour):
        super().__init__(("127.0.0.1", 0), Handler)
        self.behaviour = behaviour
        self.count = 0
        self.count_lock = threading.Lock()
        self.report = ""  # "close": about the connection before


class ScriptServers:
    """One listener per behaviour, served in the background; ports() gives name=port pairs."""

    def __init__(self):
        self.servers = {b: Server(b) for b in BEHAVIOURS}
        self.threads = []

    def start(self):
        for s in self.servers.values():
            th = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
            th.start()
            self.threads.append(th)

    def ports(self):
        return ",".join("%s=%d" % (b, s.server_address[1]) for b, s in self.servers.items())

    def stop(self):
        for s in self.servers.values():
            s.shutdown()
            s.server_close()
