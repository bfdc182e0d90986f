"""A small HTTP/1.1 client on asyncio streams, and a reader of the session cookie."""

import asyncio
import base64
import socket
import urllib.parse

COOKIE_NAME = "morvek_web_session"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def closes(self):
        return (self.header("connection") or "").lower() == "close"

    def cookie(self):
        """The session cookie's value set by this answer, or None."""
        for line in self.headers.get("set-cookie", []):
            pair = line.split(";", 1)[0]
            name, _, value = pair.partition("=")
            if name.strip() == COOKIE_NAME:
                return value.strip()
        return None

    def notice(self):
        """The "notice" value of the session this answer sets, or None."""
        value = self.cookie()
        return None if value is None else decode_session(value).get(b"notice", b"").decode()


def _b64(text):
    if isinstance(text, str):
        text = text.encode()
    return base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))


def _leb(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def decode_session(value):
    """The key/value map a session cookie value carries (its MAC is not checked)."""
    envelope = _b64(value)
    _, _, rest = envelope.partition(b"|")
    payload, _, _ = rest.partition(b"|")
    data = _b64(payload)
    if not data or data[0] != 1:
        raise ValueError("unknown session format")
    count, pos = _leb(data, 1)
    result = {}
    for _ in range(count):
        n, pos = _leb(data, pos)
        key = data[pos : pos + n]
        pos += n
        n, pos = _leb(data, pos)
        result[key] = data[pos : pos + n]
        pos += n
    return result


def form(**fields):
    return urllib.parse.urlencode(fields).encode()


class Connection:
    """One keep-alive connection; requests are sent one at a time."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.closed = False

    @classmethod
    async def open(cls, host="127.0.0.1", port=8080):
        reader, writer = await asyncio.open_connection(host, port, limit=1 << 22)
        return cls(reader, writer)

    def close(self, reset=False):
        if self.closed:
            return
        self.closed = True
        if reset:
            sock = self.writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00"
                )
        self.writer.close()

    @staticmethod
    def encode(method, path, headers=None, body=b""):
        lines = [f"{method} {path} HTTP/1.1", "Host: soak"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    async def request(self, method, path, headers=None, body=b""):
        self.writer.write(self.encode(method, path, headers, body))
        await self.writer.drain()
        answer = await self.read_answer(method == "HEAD")
        if answer.closes():
            self.close()
        return answer

    async def read_answer(self, head_only=False):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        status = int(parts[1])
        headers = {}
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        answer = Answer(status, headers, b"")
        if head_only or status in (204, 304) or 100 <= status < 200:
            return answer
        if "content-length" in headers:
            answer.body = await self.reader.readexactly(int(headers["content-length"][0]))
        elif "chunked" in (answer.header("transfer-encoding") or "").lower():
            chunks = []
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    while await self.reader.readuntil(b"\r\n") != b"\r\n":
                        pass
                    break
                chunks.append(await self.reader.readexactly(size))
                await self.reader.readexactly(2)
            answer.body = b"".join(chunks)
        else:
            answer.body = await self.reader.read()
            self.close()
        return answer
