"""A TCP proxy between the service and MariaDB that cuts links at the worst moment.

It reads just enough of the MySQL client/server protocol to see commands go out: every
packet is a 3-byte length, a sequence byte and the payload, and a packet with sequence 0
starts a command. When a COM_STMT_PREPARE of a statement that writes an attempt's row
(the attempt log's INSERT, or the call of the function that decides and records an
attempt in one statement) is followed by its COM_STMT_EXECUTE, the execute is passed on
in full; then the proxy waits for the server's reply, drops it and closes both sides. The
statement has run on the server, but the service sees a broken link before any answer,
which is where a retry would write the attempt twice, and where an attempt recorded as a
success could be answered as refused.
"""

import asyncio

COM_STMT_PREPARE = 0x16
COM_STMT_EXECUTE = 0x17
# How the statements that write an attempt's row begin. The short way's statement
# (qiro_attempt_fast) is not among them: the workload gives every attempt a new address,
# for which it answers -3 having written nothing, and the attempt goes on to
# qiro_attempt; a cut there would only show that a lost answer without a row is settled
# as a refusal.
WRITE_PREFIXES = (b"INSERT INTO login_log", b"SELECT qiro_attempt(")


class CuttingProxy:
    def __init__(self, target_port, cut_every):
        self.target_port = target_port
        self.cut_every = cut_every  # cut one INSERT execute in this many; 0 never
        self.inserts = 0
        self.cuts = 0
        self.cut_replied = 0  # cuts after which the server's reply was seen
        self.server = None
        self.port = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()

    async def _serve(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(
                "127.0.0.1", self.target_port
            )
        except OSError:
            client_writer.close()
            return
        cut = asyncio.Event()
        up = asyncio.create_task(self._upstream(client_reader, server_writer, cut))
        down = asyncio.create_task(self._downstream(server_reader, client_writer, cut))
        try:
            await asyncio.wait([up, down], return_when=asyncio.FIRST_COMPLETED)
        except asyncio.CancelledError:
            # Links still open when the suite ends are simply closed.
            for task in (up, down):
                task.cancel()
            server_writer.close()
            client_writer.close()
            return
        if cut.is_set():
            # Wait for the server to answer the execute, then drop the answer.
            try:
                reply = await asyncio.wait_for(down, 5)
                self.cut_replied += bool(reply)
            except (asyncio.TimeoutError, OSError):
                pass
        for task in (up, down):
            task.cancel()
        for writer in (client_writer, server_writer):
            writer.close()

    async def _upstream(self, reader, writer, cut):
        insert_prepared = False
        try:
            while True:
                head = await reader.readexactly(4)
                length = int.from_bytes(head[:3], "little")
                payload = await reader.readexactly(length)
                cutting = False
                if head[3] == 0 and payload:
                    if payload[0] == COM_STMT_PREPARE:
                        insert_prepared = payload[1:].lstrip().startswith(WRITE_PREFIXES)
                    elif payload[0] == COM_STMT_EXECUTE and insert_prepared:
                        insert_prepared = False
                        self.inserts += 1
                        cutting = bool(self.cut_every) and self.inserts % self.cut_every == 0
                if cutting:
                    # Marked before the execute leaves, so that its reply is never passed on.
                    self.cuts += 1
                    cut.set()
                writer.write(head + payload)
                await writer.drain()
                if cutting:
                    return
        except (asyncio.IncompleteReadError, OSError):
            return

    async def _downstream(self, reader, writer, cut):
        """Forwards server bytes; once a cut is set, returns the first bytes unsent."""
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    return b""
                if cut.is_set():
                    return data
                writer.write(data)
                await writer.drain()
        except OSError:
            return b""
