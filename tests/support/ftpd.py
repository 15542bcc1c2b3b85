#!/usr/bin/python3
"""A throwaway FTP/FTPS server for the transport tests.

Binds 127.0.0.1 (port 0 unless told), prints "PORT <n>" on its standard
output once it listens, and runs until its standard input closes or it is
terminated, so a crashed test never leaves it behind.

Faults the tests can ask for:
  --drop-upload-at A,B,...    the data connection of an upload is cut (RST)
                              when the stored file reaches offset A; the next
                              cut happens at B, and so on, each offset once
  --drop-download-at A,...    a download's data connection is cut after A
                              bytes have been sent, each offset once
  --short-reads NAME:N        the first N downloads of a file named NAME end
                              normally (226) after half its bytes, as a
                              reader sees a file that is being rewritten in
                              place (truncated, then written again)
  --cut-reads NAME:N          the first N downloads of a file named NAME are
                              cut (RST) after half its bytes
  --refuse-appe               APPE is answered 550
  --refuse-delete NAME        DELE of a file named NAME (in any directory) is
                              answered 550, as for a file the account may not
                              remove (repeatable)
  --late-tls-data MS          a busy server: it ends its part of a data
                              connection's TLS handshake MS milliseconds
                              late, after answering the transfer command
  --windows-list              LIST prints lines the way Windows servers do,
                              with "." and ".." first
  --corrupt-uploads           every uploaded byte is stored upper-cased, so
                              a download returns other content than was sent
  --extra-list-line TEXT      TEXT is printed as one more line at the end of
                              every LIST (repeatable)
  --drop-control-at N,...     the control connection is cut (RST) when the
                              server's Nth command since it started arrives,
                              counted over all connections, each N once
  --silent-greeting           connections are accepted and never greeted
  --cmdlog FILE               every command received is appended to FILE
                              (the argument of PASS is masked)
  --sessions-file FILE        FILE holds the number of control connections
                              the server holds, rewritten as it changes
  --stall-after CMD:N          the first connection answers its Nth command
                              CMD, then no other command: its client hangs at
                              that point of its work until it is killed;
                              other connections are served
  --late-command CMD:N:MS     the Nth command CMD (over all connections) is
                              carried out MS milliseconds after it arrives,
                              the whole server waiting meanwhile, as on a
                              slow server whose client may give up before
                              the reply comes (the command is done anyway)
  --lost-command CMD:N:MS     the same, but then the command is never carried
                              out and its connection is cut, as when it was
                              lost on its way
  --unanswered-command CMD:N:MS
                              the same, but the command is carried out, then
                              its connection is cut before the reply, as
                              when the reply was lost on its way
  --after-list NAME:CMD       once: the first LIST of a directory named NAME
                              is read, then CMD is run with /bin/sh (and
                              waited for), then the listing is sent, as when
                              another writer acts right after a client's
                              listing and before the client acts on it (CMD
                              runs in the listed directory)

Hostile listings (--hostile-list MODE):
  endless-line                LIST sends one line that never ends
  endless-entries             LIST sends valid file entries without end
  endless-nesting             every directory lists one more subdirectory,
                              made on disk as it is listed
  truncated                   LIST ends with "226 Output truncated to 10000
                              matches"
  refuse-list-a               "LIST -a" is answered 550; plain LIST works
  mlsd-only                   every LIST is answered 500
  german-months               every entry's month is one of the German
                              names English lacks (Mai, Okt, Dez, M\u00e4r)
  endless-breadth             every directory lists ten more subdirectories,
                              made on disk as they are listed
  binary-tree                 every directory less than 30 levels below the
                              root lists two more subdirectories, "a" and
                              "b", made on disk as they are listed
  padded                      every LIST ends with file entries of long
                              names, up to just under 16 MiB in all
  oversized                   the same, up to 64 KiB over 16 MiB
  half-padded                 the same, up to just under 8 MiB

Accounts: --user/--password log in at --root with --perm (pyftpdlib's
permission letters); each --more-user NAME PASSWORD HOME adds an account
with its own home directory and full rights.  Each --deny-dir DIR (relative
to --root, made when missing) takes every right from the main account in
DIR and below it: entering it is answered 550, its parent still lists it.
--refuse-mdtm answers MDTM 502, as a server without it does; --refuse-size
answers SIZE so.
"""

import argparse
import errno
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import ActiveDTP, DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

try:
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
except ImportError:  # python3-openssl missing: plain FTP only
    TLS_DTPHandler = TLS_FTPHandler = None


class Faults:
    upload_drops = []
    download_drops = []
    refuse_appe = False
    refuse_delete = []
    corrupt_uploads = False
    late_tls_data = 0.0
    cmdlog = None
    extra_list_lines = []
    control_drops = []
    commands_seen = 0
    silent_greeting = False
    refuse_mdtm = False
    refuse_size = False
    stall_command = ""
    stall_at = 0
    stall_client = None
    late_command = ""
    late_at = 0
    late_ms = 0
    late_lost = False
    late_unanswered = False
    short_read_name = ""
    short_reads = 0
    cut_read_name = ""
    cut_reads = 0


def _end_download_early(channel):
    """End a download as if the file had no more bytes."""
    channel.transfer_finished = True
    channel._resp = ("226 Transfer complete.", lambda *a: None)
    channel.close()


def _reset_on_close(channel):
    """Makes the channel's close a reset, as a broken network's."""
    try:
        channel.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                  struct.pack("ii", 1, 0))
    except Exception:
        pass


def _abort_socket(channel):
    """Cut the data connection with a reset, as a broken network would."""
    _reset_on_close(channel)
    channel._error = True  # no TLS close_notify: the peer sees a broken link
    channel._resp = ("426 Connection closed; transfer aborted.", lambda *a: None)
    channel.transfer_finished = False
    DTPHandler.close(channel)


class FaultyDTPMixin:
    """Data channel that can be cut part way."""

    _sent_total = 0
    _cut = False

    def use_sendfile(self):
        if Faults.download_drops or Faults.short_reads or Faults.cut_reads or Trickles.drip_retr:
            return False
        try:
            return super().use_sendfile()
        except ValueError:
            # The file is closed already: pyftpdlib asks this while it
            # describes a channel whose client went away mid-transfer, and
            # would fail on every later event of that channel.
            return False

    def readable(self):
        # A data channel still shaking hands for TLS must stay readable, or
        # pyftpdlib closes it before the transfer command arrives.
        if getattr(self, "_ssl_accepting", False):
            return True
        return super().readable()

    def _do_ssl_handshake(self):
        # A busy server: the client's part of the handshake is over, and
        # the transfer command answered, before the server ends its part.
        steps = getattr(self, "_handshake_steps", 0)
        if Faults.late_tls_data and steps == 1:
            now = time.monotonic()
            if not hasattr(self, "_resume_at"):
                self._resume_at = now + Faults.late_tls_data
            if now < self._resume_at:
                time.sleep(0.002)
                return
        self._handshake_steps = steps + 1
        return super()._do_ssl_handshake()

    def handle_read(self):
        if self.file_obj is not None and StorageFaults.room is not None:
            return self._read_into_room()
        dropping = bool(Faults.upload_drops) and not self._cut
        if self.file_obj is None or not (dropping or Faults.corrupt_uploads):
            return super().handle_read()
        chunk = self._received_chunk()
        if chunk is None:
            return
        if Faults.corrupt_uploads:
            chunk = chunk.upper()
        if not dropping:
            self.file_obj.write(chunk)
            return
        pos = self.file_obj.tell()
        limit = Faults.upload_drops[0]
        if pos + len(chunk) >= limit > pos - 1:
            self.file_obj.write(chunk[:max(0, limit - pos)])
            self.file_obj.flush()
            Faults.upload_drops.pop(0)
            self._cut = True
            _abort_socket(self)
            return
        self.file_obj.write(chunk)

    def _received_chunk(self):
        """The next bytes of an upload; None once it has ended or failed."""
        try:
            chunk = self.recv(self.ac_in_buffer_size)
        except Exception:
            super().handle_error()
            return None
        if not chunk:
            self.transfer_finished = True
            return None
        return chunk

    def _read_into_room(self):
        """An upload onto a disk of StorageFaults.room bytes: what fits is
        stored, then the transfer ends with StorageFaults.full_reply."""
        chunk = self._received_chunk()
        if chunk is None:
            return
        if not hasattr(self, "_room_left"):
            self.file_obj.flush()
            self._room_left = StorageFaults.room - _tree_bytes(StorageFaults.root)
        if len(chunk) <= self._room_left:
            self.file_obj.write(chunk)
            self._room_left -= len(chunk)
            return
        self.file_obj.write(chunk[:max(0, self._room_left)])
        self.file_obj.flush()
        self._room_left = 0
        self._resp = (StorageFaults.full_reply, lambda *a: None)
        self.transfer_finished = False
        DTPHandler.close(self)

    def _short_read_limit(self):
        """How many bytes this download sends when its file counts as being
        rewritten; None for a normal download."""
        if not hasattr(self, "_short_limit"):
            self._short_limit = None
            path = getattr(self.file_obj, "name", "")
            if (not self.receive and Faults.short_reads > 0 and isinstance(path, str)
                    and os.path.basename(path) == Faults.short_read_name):
                Faults.short_reads -= 1
                self._short_limit = os.path.getsize(path) // 2
            elif (not self.receive and Faults.cut_reads > 0 and isinstance(path, str)
                    and os.path.basename(path) == Faults.cut_read_name):
                Faults.cut_reads -= 1
                self._short_limit = os.path.getsize(path) // 2
                self._short_abort = True
        return self._short_limit

    def send(self, data):
        limit = self._short_read_limit()
        if limit is not None:
            if self._cut:
                return 0
            n = super().send(data[:limit - self._sent_total]) if limit > self._sent_total else 0
            self._sent_total += n
            if self._sent_total >= limit:
                self._cut = True
                self.ioloop.call_later(0.05, _abort_socket if getattr(self, "_short_abort", False)
                                       else _end_download_early, self)
            return n
        if self.receive or not Faults.download_drops or self._cut:
            if self._cut:
                return 0
            return super().send(data)
        left = Faults.download_drops[0] - self._sent_total
        if left <= 0:
            return 0
        n = super().send(data[:left])
        self._sent_total += n
        if self._sent_total >= Faults.download_drops[0]:
            Faults.download_drops.pop(0)
            self._cut = True
            self.ioloop.call_later(0.05, _abort_socket, self)
        return n


# pyftpdlib binds handle_read_event to DTPHandler.handle_read itself, which
# would bypass the override above (the TLS layer calls it through super()).
DTPHandler.handle_read_event = lambda self: self.handle_read()


class PlainDTP(FaultyDTPMixin, DTPHandler):
    pass


if TLS_DTPHandler is not None:
    class TlsDTP(FaultyDTPMixin, TLS_DTPHandler):
        pass


def data_ports():
    """Ports for data connections below the kernel's range of ports for
    outgoing connections, or None (then the kernel picks them, pyftpdlib's
    default).  The side of a data connection that closes first keeps its
    port in TIME_WAIT for a minute, and the suite runs thousands of
    transfers a minute: with ports of the kernel's range, they fill it, and
    binding or connecting anywhere on the machine fails.  Ports taken from
    this range are bound again despite their TIME_WAIT (SO_REUSEADDR), as
    servers with a configured passive range, or a fixed source port for
    active connections, do."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    if low < 2048:
        return None
    return range(max(1024, low - 20000), low)


DATA_PORTS = data_ports()


class HandOverActiveDTP(ActiveDTP):
    """Connector for PORT that lets go of its socket once the data channel
    owns it.

    pyftpdlib keeps the connector after handing its socket over and closes
    it at the next PORT or at QUIT: by then the descriptor number may belong
    to another client's connection, which that close takes off the event
    loop, so the other client waits forever (seen with several clients in
    active mode on a busy machine)."""

    _handed_over = False

    def bind(self, address):
        # The connection to the client comes from a port of DATA_PORTS.
        if address[1] != 0 or DATA_PORTS is None:
            return super().bind(address)
        self.set_reuse_addr()
        for _ in range(64):
            try:
                return super().bind((address[0], random.choice(DATA_PORTS)))
            except OSError as err:
                if err.errno != errno.EADDRINUSE:
                    raise
        return super().bind(address)

    def handle_connect(self):
        super().handle_connect()
        channel = self.cmd_channel.data_channel
        if channel is not None and channel.socket is self.socket:
            self._handed_over = True

    def close(self):
        if not self._handed_over:
            return super().close()
        if not self._closed:
            self._closed = True
            if self._idler is not None and not self._idler.cancelled:
                self._idler.cancel()


class WindowsFS(AbstractedFS):
    """Lists directories the way Windows servers print them."""

    def format_list(self, basedir, listing, ignore_err=True):
        stamp = time.strftime("%m-%d-%y  %I:%M%p", time.localtime())
        yield ("%s       <DIR>          .\r\n" % stamp).encode()
        yield ("%s       <DIR>          ..\r\n" % stamp).encode()
        for name in listing:
            path = os.path.join(basedir, name)
            try:
                st = os.lstat(path)
            except OSError:
                if ignore_err:
                    continue
                raise
            stamp = time.strftime("%m-%d-%y  %I:%M%p", time.localtime(st.st_mtime))
            if os.path.isdir(path):
                field = "<DIR>         "
            else:
                field = "{:>14,}".format(st.st_size)
            yield ("%s       %s %s\r\n" % (stamp, field, name)).encode("utf8")


def with_extra_lines(fs_class):
    """The same listings with the lines of --extra-list-line at their end."""

    class ExtraLinesFS(fs_class):
        def format_list(self, basedir, listing, ignore_err=True):
            yield from super().format_list(basedir, listing, ignore_err)
            for line in Faults.extra_list_lines:
                yield (line + "\r\n").encode("utf8", "surrogateescape")

    return ExtraLinesFS


class AfterList:
    name = ""
    command = ""


def with_after_list(fs_class):
    """The same listings, with --after-list's command run after the first
    listing of its directory is read and before it is sent."""

    class AfterListFS(fs_class):
        def format_list(self, basedir, listing, ignore_err=True):
            lines = list(super().format_list(basedir, listing, ignore_err))
            if AfterList.command and os.path.basename(os.path.normpath(basedir)) == AfterList.name:
                command, AfterList.command = AfterList.command, ""
                subprocess.run(["/bin/sh", "-c", command], cwd=basedir, check=False)
            yield from lines

    return AfterListFS


class Sessions:
    """How many control connections the server holds, kept in a file (when
    one is named) that a test reads to know that the server has let go of a
    client that ended, and so carried out every command it had sent."""
    path = None
    count = 0

    @classmethod
    def change(cls, step):
        cls.count += step
        if cls.path:
            with open(cls.path + ".new", "w") as f:
                f.write("%d\n" % cls.count)
            os.replace(cls.path + ".new", cls.path)


class CommandHooks:
    def __init__(self, *args, **kwargs):
        # Counted first: a connection the handler gives up at once is
        # closed inside its start.
        Sessions.change(1)
        super().__init__(*args, **kwargs)

    def close(self):
        counted = not getattr(self, "_session_ended", False)
        self._session_ended = True
        super().close()
        if counted:
            Sessions.change(-1)

    def handle(self):
        if Faults.silent_greeting:
            return  # connected, and never a word
        if StorageFaults.refused_greetings > 0:
            StorageFaults.refused_greetings -= 1
            self.respond("421 There are too many connections from your internet address.")
            self.close_when_done()
            return
        super().handle()

    def pre_process_command(self, line, cmd, arg):
        if Faults.cmdlog:
            shown = line if cmd != "PASS" else "PASS ******"
            with open(Faults.cmdlog, "a") as f:
                f.write(shown + "\n")
        Faults.commands_seen += 1
        if getattr(self, "_stalled", False):
            return None
        if Faults.stall_command and Faults.stall_client is None:
            Faults.stall_client = self
        if Faults.stall_client is self and Faults.stall_command == cmd:
            Faults.stall_at -= 1
            if Faults.stall_at == 0:
                self._stalled = True  # from the next command on
        if Faults.late_command == cmd:
            Faults.late_at -= 1
            if Faults.late_at == 0:
                Faults.late_command = ""
                time.sleep(Faults.late_ms / 1000.0)
                if Faults.late_lost:
                    self.close()
                    return None
                if Faults.late_unanswered:
                    self._unanswered = True
                    super().pre_process_command(line, cmd, arg)
                    return self._reset()
        if Faults.control_drops and Faults.commands_seen >= Faults.control_drops[0]:
            Faults.control_drops.pop(0)
            return self._reset()
        return super().pre_process_command(line, cmd, arg)

    def _reset(self):
        """Cuts the control connection with a reset, nothing more sent."""
        _reset_on_close(self)
        self.close()
        return None

    def respond(self, resp, *args, **kwargs):
        if getattr(self, "_unanswered", False):
            return None
        return super().respond(resp, *args, **kwargs)

    def ftp_APPE(self, file):
        if Faults.refuse_appe:
            self.respond("550 Appending is not permitted.")
            return None
        return super().ftp_APPE(file)

    def ftp_DELE(self, path):
        if os.path.basename(path) in Faults.refuse_delete:
            self.respond("550 Permission denied.")
            return None
        return super().ftp_DELE(path)

    def ftp_MDTM(self, path):
        if Faults.refuse_mdtm:
            self.respond("502 Command not implemented.")
            return None
        return super().ftp_MDTM(path)

    def ftp_SIZE(self, path):
        if Faults.refuse_size:
            self.respond("502 Command not implemented.")
            return None
        return super().ftp_SIZE(path)


class PlainHandler(CommandHooks, FTPHandler):
    dtp_handler = PlainDTP
    active_dtp = HandOverActiveDTP


if TLS_FTPHandler is not None:
    class ExplicitTlsHandler(CommandHooks, TLS_FTPHandler):
        dtp_handler = TlsDTP
        active_dtp = HandOverActiveDTP
        tls_control_required = True
        tls_data_required = True

    class ImplicitTlsHandler(ExplicitTlsHandler):
        def handle(self):
            # TLS from the first byte: the greeting waits for the handshake.
            self.secure_connection(self.ssl_context)
            super().handle()


# ---- hostile listings --------------------------------------------------------

class HostileList:
    mode = ""


def _endless_line():
    chunk = b"x" * 65536
    while True:
        yield chunk


def _endless_entries():
    n = 0
    while True:
        lines = []
        for _ in range(1000):
            lines.append("-rw-r--r--   1 owner group %10d Jan 01 12:00 backup_%09d_2401011200.tar\r\n"
                         % (1000 + n, n))
            n += 1
        yield "".join(lines).encode()


# What the padded listing modes send in all.
PADDED_TO = {
    "padded": 16 * 1024 * 1024 - 4096,
    "half-padded": 8 * 1024 * 1024 - 4096,
    "oversized": 16 * 1024 * 1024 + 65536,
}


def _padding(room):
    # Entries of names a thousand bytes long: what a client keeps of a
    # listing grows with its names.
    n = 0
    while True:
        lines = []
        for _ in range(256):
            line = ("-rw-r--r--   1 owner group       1000 Jan 01 12:00 pad%07d_%s\r\n"
                    % (n, "x" * 1000)).encode()
            if len(line) > room:
                break
            room -= len(line)
            lines.append(line)
            n += 1
        if not lines:
            return
        yield b"".join(lines)


_GERMAN = {"Mar": "M\u00e4r", "May": "Mai", "Oct": "Okt", "Dec": "Dez",
           "Jan": "Mai", "Feb": "Okt", "Apr": "Dez", "Jun": "Mai",
           "Jul": "Okt", "Aug": "Dez", "Sep": "Mai", "Nov": "Okt"}


def with_hostile_listings(fs_class):
    """The listings of --hostile-list."""

    class HostileFS(fs_class):
        def format_list(self, basedir, listing, ignore_err=True):
            mode = HostileList.mode
            if mode == "endless-line":
                yield from _endless_line()
            elif mode == "endless-entries":
                yield from _endless_entries()
            elif mode == "endless-nesting":
                os.makedirs(os.path.join(basedir, "n"), exist_ok=True)
                yield from super().format_list(basedir, sorted(set(listing) | {"n"}), ignore_err)
            elif mode == "german-months":
                for line in super().format_list(basedir, listing, ignore_err):
                    text = line.decode("utf8", "surrogateescape")
                    for english, german in _GERMAN.items():
                        text = text.replace(" %s " % english, " %s " % german, 1)
                    yield text.encode("utf8", "surrogateescape")
            elif mode == "binary-tree":
                extra = set()
                if os.path.relpath(basedir, self.root).count(os.sep) + 1 < 30:
                    for name in ("a", "b"):
                        os.makedirs(os.path.join(basedir, name), exist_ok=True)
                    extra = {"a", "b"}
                yield from super().format_list(basedir, sorted(set(listing) | extra), ignore_err)
            elif mode in PADDED_TO:
                sent = 0
                for line in super().format_list(basedir, listing, ignore_err):
                    sent += len(line)
                    yield line
                yield from _padding(PADDED_TO[mode] - sent)
            elif mode == "endless-breadth":
                wide = ["w%d" % i for i in range(10)]
                for name in wide:
                    os.makedirs(os.path.join(basedir, name), exist_ok=True)
                yield from super().format_list(basedir, sorted(set(listing) | set(wide)), ignore_err)
            else:
                yield from super().format_list(basedir, listing, ignore_err)

    return HostileFS


class HostileListHooks:
    def ftp_LIST(self, path):
        mode = HostileList.mode
        if mode == "mlsd-only":
            self.respond("500 Command not understood; use MLSD.")
            return None
        if mode == "refuse-list-a" and self._list_option:
            self.respond("550 LIST with options is not permitted.")
            return None
        return super().ftp_LIST(path)

    def pre_process_command(self, line, cmd, arg):
        self._listing = cmd == "LIST"
        self._list_option = self._listing and (arg or "").startswith("-")
        return super().pre_process_command(line, cmd, arg)

    def respond(self, resp, logfun=None):
        # The end of a listing the server cut short, as pure-ftpd words it.
        if (HostileList.mode == "truncated" and getattr(self, "_listing", False)
                and resp.startswith("226 ")):
            resp = "226 Output truncated to 10000 matches"
        if logfun is None:
            return super().respond(resp)
        return super().respond(resp, logfun=logfun)


# ---- end of hostile listings -------------------------------------------------
# ---- hostile directory modes -------------------------------------------------
# Servers whose directories mislead or refuse:
#
#   --links-as-dirs          LIST shows a link by what it leads to: a link
#                            to a directory is listed as a directory
#   --refuse-cwd             every CWD is answered 550
#   --garbage-pwd            PWD is answered with a reply that names no path
#   --unreadable-line NAME   the listing line of NAME carries a month no
#                            parser knows ("Mai"); the other lines read


class DirectoryFaults:
    links_as_dirs = False
    refuse_cwd = False
    garbage_pwd = False
    unreadable_line = ""


def with_links_as_dirs(fs_class):
    """Listings that follow links, as servers that hide them do, and one
    line that no parser reads."""

    class LinksAsDirsFS(fs_class):
        def lstat(self, path):
            if DirectoryFaults.links_as_dirs:
                return self.stat(path)
            return super().lstat(path)

        def format_list(self, basedir, listing, ignore_err=True):
            for line in super().format_list(basedir, listing, ignore_err):
                text = line.decode("utf8", "surrogateescape")
                name = DirectoryFaults.unreadable_line
                if name and text.rstrip("\r\n").endswith(" " + name):
                    fields = text.split(None, 8)
                    text = text.replace(" %s " % fields[5], " Mai ", 1)
                yield text.encode("utf8", "surrogateescape")

    return LinksAsDirsFS


class HostileDirectories:
    """Command hooks of the hostile directory modes."""

    def ftp_CWD(self, path):
        if DirectoryFaults.refuse_cwd:
            self.respond("550 No such file or directory.")
            return None
        return super().ftp_CWD(path)

    def ftp_PWD(self, line):
        if DirectoryFaults.garbage_pwd:
            self.respond("257 is your current location")
            return None
        return super().ftp_PWD(line)


def add_directory_fault_args(p):
    p.add_argument("--links-as-dirs", action="store_true")
    p.add_argument("--refuse-cwd", action="store_true")
    p.add_argument("--garbage-pwd", action="store_true")
    p.add_argument("--unreadable-line", default="")


def apply_directory_faults(a, handler):
    """The handler class with the hostile directory modes asked for."""
    DirectoryFaults.links_as_dirs = a.links_as_dirs
    DirectoryFaults.refuse_cwd = a.refuse_cwd
    DirectoryFaults.garbage_pwd = a.garbage_pwd
    DirectoryFaults.unreadable_line = a.unreadable_line
    if not (a.links_as_dirs or a.refuse_cwd or a.garbage_pwd or a.unreadable_line):
        return handler
    return type("HostileDirs" + handler.__name__, (HostileDirectories, handler),
                {"abstracted_fs": with_links_as_dirs(handler.abstracted_fs)})

# ---- end of hostile directory modes -----------------------------------------
# ---- hostile transfer modes -------------------------------------------------
# A server that stalls, sends without end, keeps half of each upload, refuses
# uploads, allows one connection per address or speaks TLS 1.3 only.  Kept
# apart from the listing faults above.
#
#   --stall-after-150        LIST, NLST and RETR are answered 150, then
#                            nothing ever arrives
#   --huge-size N            SIZE answers N for every file, and RETR sends
#                            zeros without end
#   --keep-half              every upload keeps half its bytes, answered 226
#   --refuse-stor            STOR is answered 553
#   --slow-stor MS           every STOR waits MS milliseconds once it has
#                            created (emptied) its file, before its
#                            transfer, as a slow storage makes each upload
#                            take a while
#   --max-cons-per-ip N      at most N connections from one address (421)
#   --tls13-only             TLS 1.3 and nothing older


class TransferFaults:
    stall_after_150 = False
    huge_size = 0
    keep_half = False
    refuse_stor = False
    slow_stor = 0.0


class EndlessZeros:
    """A producer that never runs out."""

    chunk = b"\0" * 65536

    def more(self):
        return self.chunk


class HostileTransfers:
    """Command hooks of the hostile transfer modes."""

    def _stall(self):
        self.respond("150 File status okay. About to open data connection.")

    def ftp_LIST(self, path):
        if TransferFaults.stall_after_150:
            return self._stall()
        return super().ftp_LIST(path)

    def ftp_NLST(self, path):
        if TransferFaults.stall_after_150:
            return self._stall()
        return super().ftp_NLST(path)

    def ftp_RETR(self, file):
        if TransferFaults.stall_after_150:
            return self._stall()
        if TransferFaults.huge_size:
            self._restart_position = 0
            self.push_dtp_data(EndlessZeros(), isproducer=True, cmd="RETR")
            return file
        return super().ftp_RETR(file)

    def ftp_SIZE(self, path):
        if TransferFaults.huge_size:
            self.respond("213 %d" % TransferFaults.huge_size)
            return None
        return super().ftp_SIZE(path)

    def ftp_STOR(self, file, mode="w"):
        if TransferFaults.refuse_stor:
            self.respond("553 Requested action not taken. File name not allowed.")
            return None
        # The file is created (emptied) first, then the wait: a client
        # killed meanwhile leaves it so, as it would on a slow storage.
        self._slow_stor = TransferFaults.slow_stor
        try:
            return super().ftp_STOR(file, mode)
        finally:
            self._slow_stor = 0

    def respond(self, resp, *args, **kwargs):
        if getattr(self, "_slow_stor", 0) and resp[:4] in ("125 ", "150 "):
            time.sleep(self._slow_stor)
            self._slow_stor = 0
        return super().respond(resp, *args, **kwargs)

    def on_file_received(self, file):
        if TransferFaults.keep_half:
            with open(file, "r+b") as f:
                f.truncate(os.path.getsize(file) // 2)
        return super().on_file_received(file)


def add_transfer_fault_args(p):
    p.add_argument("--stall-after-150", action="store_true")
    p.add_argument("--huge-size", type=int, default=0)
    p.add_argument("--keep-half", action="store_true")
    p.add_argument("--refuse-stor", action="store_true")
    p.add_argument("--slow-stor", type=int, default=0)
    p.add_argument("--max-cons-per-ip", type=int, default=0)
    p.add_argument("--tls13-only", action="store_true")


def apply_transfer_faults(a, handler):
    """The handler class with the hostile modes asked for."""
    TransferFaults.stall_after_150 = a.stall_after_150
    TransferFaults.huge_size = a.huge_size
    TransferFaults.keep_half = a.keep_half
    TransferFaults.refuse_stor = a.refuse_stor
    TransferFaults.slow_stor = a.slow_stor / 1000.0
    hostile = type("Hostile" + handler.__name__, (HostileTransfers, handler), {})
    if a.tls13_only:
        from OpenSSL import SSL
        context = SSL.Context(SSL.TLS_METHOD)
        context.set_min_proto_version(SSL.TLS1_3_VERSION)
        context.use_certificate_chain_file(a.cert)
        context.use_privatekey_file(a.key or a.cert)
        hostile.ssl_context = context
    return hostile


def apply_connection_limit(a, server):
    if a.max_cons_per_ip:
        server.max_cons_per_ip = a.max_cons_per_ip

# ---- end of hostile transfer modes ------------------------------------------


# ---- hostile replies and trickles -------------------------------------------
# A server that echoes the password in its replies, or sends its data a few
# bytes a second.
#
#   --echo-password refuse-pass   PASS is answered 530 with the password in
#                                 the reply's text
#   --echo-password every-reply   after the login, every reply's text starts
#                                 with the password (the PWD reply, a 550
#                                 after CWD)
#   --drip-list N                 LIST sends valid entries N bytes a second,
#                                 without end
#   --drip-retr N                 RETR sends the file N bytes a second
#   --drip-replies N              after the login and PWD, every reply on the
#                                 control connection is sent N bytes a second,
#                                 as a reply of two lines (the first a padding)


class Trickles:
    echo_password = ""
    password = ""
    drip_list = 0
    drip_retr = 0
    drip_replies = 0


class Drip:
    """A producer of N bytes a second; the server waits with it."""

    def __init__(self, source, rate):
        self.source = source
        self.rate = rate

    def more(self):
        time.sleep(1)
        return self.source(self.rate)


def _endless_listing():
    text = bytearray()
    n = 0

    def take(size):
        nonlocal n
        while len(text) < size:
            text.extend(("-rw-r--r--   1 owner group %10d Jan 01 12:00 drip_%09d.tar\r\n"
                         % (1000 + n, n)).encode())
            n += 1
        chunk = bytes(text[:size])
        del text[:size]
        return chunk

    return take


class HostileReplies:
    def ftp_PASS(self, line):
        if Trickles.echo_password == "refuse-pass" and not self.authenticated:
            self.respond("530 Login incorrect: password '%s' is not the one of user %s." % (line, self.username))
            self.username = ""
            return None
        return super().ftp_PASS(line)

    def respond(self, resp, logfun=None):
        if Trickles.echo_password == "every-reply" and self.authenticated:
            # After the code, where no client looks for a number or a path.
            resp = "%s[%s] %s" % (resp[:4], Trickles.password, resp[4:])
        if Trickles.drip_replies and getattr(self, "_drips", False):
            self._drip_reply("%s-%s\r\n%s\r\n" % (resp[:3], "." * 200, resp))
            return None
        if logfun is None:
            return super().respond(resp)
        return super().respond(resp, logfun=logfun)

    def pre_process_command(self, line, cmd, arg):
        # The login and the first directory query go at full speed: a
        # client's connection phase ends with them.
        self._drips = self.authenticated and cmd not in ("USER", "PASS", "PWD")
        return super().pre_process_command(line, cmd, arg)

    def _drip_reply(self, text):
        pending = getattr(self, "_drip_pending", None)
        if pending is None:
            pending = self._drip_pending = bytearray()
        idle = not pending
        pending.extend(text.encode("utf8", "surrogateescape"))
        if idle:
            self.ioloop.call_later(1, self._drip_tick)

    def _drip_tick(self):
        pending = self._drip_pending
        if not pending or not self.connected:
            return
        self.push(bytes(pending[:Trickles.drip_replies]))
        del pending[:Trickles.drip_replies]
        if pending:
            self.ioloop.call_later(1, self._drip_tick)

    def ftp_LIST(self, path):
        if not Trickles.drip_list:
            return super().ftp_LIST(path)
        self.push_dtp_data(Drip(_endless_listing(), Trickles.drip_list), isproducer=True, cmd="LIST")
        return path

    def ftp_RETR(self, file):
        if not Trickles.drip_retr:
            return super().ftp_RETR(file)
        data = open(file, "rb")
        self._restart_position = 0
        self.push_dtp_data(Drip(data.read, Trickles.drip_retr), isproducer=True, file=data, cmd="RETR")
        return file


def add_trickle_args(p):
    p.add_argument("--echo-password", default="", choices=["", "refuse-pass", "every-reply"])
    p.add_argument("--drip-list", type=int, default=0)
    p.add_argument("--drip-retr", type=int, default=0)
    p.add_argument("--drip-replies", type=int, default=0)


def apply_trickles(a, handler):
    Trickles.echo_password = a.echo_password
    Trickles.password = a.password
    Trickles.drip_list = a.drip_list
    Trickles.drip_retr = a.drip_retr
    Trickles.drip_replies = a.drip_replies
    if not a.echo_password and not a.drip_list and not a.drip_retr and not a.drip_replies:
        return handler
    return type("Trickling" + handler.__name__, (HostileReplies, handler), {})

# ---- end of hostile replies and trickles --------------------------------------
# ---- refused greetings and a full disk --------------------------------------------
#   --refuse-greetings N   the first N connections are greeted with 421 and
#                          closed, as vsftpd's max_per_ip answers while it has
#                          not yet let the previous connection go
#   --disk-room N          the files under the root may hold N bytes in all:
#                          an upload stores what fits, then its transfer is
#                          answered with --disk-full-reply (default
#                          "452 Insufficient storage space.")


class StorageFaults:
    refused_greetings = 0
    room = None
    full_reply = "452 Insufficient storage space."
    root = ""


def _tree_bytes(root):
    total = 0
    for base, _dirs, files in os.walk(root):
        for name in files:
            try:
                total += os.lstat(os.path.join(base, name)).st_size
            except OSError:
                pass
    return total


def add_storage_fault_args(p):
    p.add_argument("--refuse-greetings", type=int, default=0)
    p.add_argument("--disk-room", type=int, default=-1)
    p.add_argument("--disk-full-reply", default="452 Insufficient storage space.")


def apply_storage_faults(a):
    StorageFaults.refused_greetings = a.refuse_greetings
    StorageFaults.room = a.disk_room if a.disk_room >= 0 else None
    StorageFaults.full_reply = a.disk_full_reply
    StorageFaults.root = a.root

# ---- end of refused greetings and a full disk ----------------------------------------
# ---- rename modes ---------------------------------------------------------------
#   --refuse-rename-onto-file  RNTO onto an existing file is answered 553, as
#                              Windows servers answer it; onto a free name it
#                              renames.  (An account without rename rights:
#                              --perm without "f".)
#   --refuse-rename            RNFR is answered 502, as by a server without
#                              rename
#   --received-log FILE        the size of every file an upload ended (whole
#                              or cut) is appended to FILE, one line each

def add_rename_fault_args(p):
    p.add_argument("--refuse-rename-onto-file", action="store_true")
    p.add_argument("--refuse-rename", action="store_true")
    p.add_argument("--received-log")


def apply_rename_faults(a, handler):
    if a.refuse_rename:
        class RefuseRename(handler):
            def ftp_RNFR(self, path):
                self.respond("502 Command not implemented.")

        handler = RefuseRename
    if a.received_log:
        class LogReceived(handler):
            def _log_received(self, file):
                with open(a.received_log, "a") as f:
                    f.write("%d\n" % (os.path.getsize(file) if os.path.isfile(file) else 0))

            def on_file_received(self, file):
                self._log_received(file)
                return super().on_file_received(file)

            def on_incomplete_file_received(self, file):
                self._log_received(file)
                return super().on_incomplete_file_received(file)

        handler = LogReceived
    if not a.refuse_rename_onto_file:
        return handler

    class RefuseRenameOntoFile(handler):
        def ftp_RNTO(self, path):
            if os.path.isfile(path):
                self._rnfr = None
                self.respond("553 Cannot rename onto an existing file.")
                return None
            return super().ftp_RNTO(path)

    return RefuseRenameOntoFile

# ---- end of rename modes ----------------------------------------------------------


def offsets(text):
    return [int(x) for x in text.split(",") if x] if text else []


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", default="tester")
    p.add_argument("--password", default="secret")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", choices=["none", "explicit", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--drop-upload-at", default="")
    p.add_argument("--drop-download-at", default="")
    p.add_argument("--short-reads", default="")
    p.add_argument("--cut-reads", default="")
    p.add_argument("--refuse-appe", action="store_true")
    p.add_argument("--refuse-delete", action="append", default=[])
    p.add_argument("--late-tls-data", type=int, default=0)
    p.add_argument("--windows-list", action="store_true")
    p.add_argument("--corrupt-uploads", action="store_true")
    p.add_argument("--cmdlog")
    p.add_argument("--sessions-file")
    p.add_argument("--extra-list-line", action="append", default=[])
    p.add_argument("--after-list", default="")
    p.add_argument("--stall-after", default="")
    p.add_argument("--drop-control-at", default="")
    p.add_argument("--late-command", default="")
    p.add_argument("--lost-command", default="")
    p.add_argument("--unanswered-command", default="")
    p.add_argument("--silent-greeting", action="store_true")
    p.add_argument("--hostile-list", default="",
                   choices=["", "endless-line", "endless-entries", "endless-nesting", "truncated",
                            "refuse-list-a", "mlsd-only", "german-months",
                            "endless-breadth", "binary-tree", "padded", "oversized",
                            "half-padded"])
    p.add_argument("--perm", default="elradfmwMT")
    p.add_argument("--more-user", nargs=3, action="append", default=[])
    p.add_argument("--deny-dir", action="append", default=[])
    p.add_argument("--refuse-mdtm", action="store_true")
    p.add_argument("--refuse-size", action="store_true")
    add_transfer_fault_args(p)
    add_trickle_args(p)
    add_directory_fault_args(p)
    add_rename_fault_args(p)
    add_storage_fault_args(p)
    a = p.parse_args()
    apply_storage_faults(a)

    Faults.upload_drops = offsets(a.drop_upload_at)
    Faults.download_drops = offsets(a.drop_download_at)
    if a.short_reads:
        name, count = a.short_reads.rsplit(":", 1)
        Faults.short_read_name, Faults.short_reads = name, int(count)
    if a.cut_reads:
        name, count = a.cut_reads.rsplit(":", 1)
        Faults.cut_read_name, Faults.cut_reads = name, int(count)
    Faults.refuse_appe = a.refuse_appe
    Faults.refuse_delete = a.refuse_delete
    Faults.corrupt_uploads = a.corrupt_uploads
    Faults.late_tls_data = a.late_tls_data / 1000.0
    Faults.cmdlog = a.cmdlog
    Sessions.path = a.sessions_file
    Faults.extra_list_lines = a.extra_list_line
    Faults.control_drops = offsets(a.drop_control_at)
    Faults.silent_greeting = a.silent_greeting

    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.root, perm=a.perm)
    for name, password, home in a.more_user:
        authorizer.add_user(name, password, home, perm="elradfmwMT")
    for denied in a.deny_dir:
        path = os.path.join(a.root, denied)
        os.makedirs(path, exist_ok=True)
        authorizer.override_perm(a.user, path, perm="", recursive=True)
    Faults.refuse_mdtm = a.refuse_mdtm
    Faults.refuse_size = a.refuse_size

    if a.tls == "none":
        handler = PlainHandler
    else:
        if TLS_FTPHandler is None:
            print("ERROR no TLS support (python3-openssl)", flush=True)
            sys.exit(2)
        handler = ImplicitTlsHandler if a.tls == "implicit" else ExplicitTlsHandler
        handler.certfile = a.cert
        handler.keyfile = a.key
    handler.authorizer = authorizer
    handler.banner = "xrb test server ready."
    handler.auth_failed_timeout = 0.1
    handler.permit_foreign_addresses = False
    handler.passive_ports = DATA_PORTS
    if a.windows_list:
        handler.abstracted_fs = WindowsFS
    if a.extra_list_line:
        handler.abstracted_fs = with_extra_lines(handler.abstracted_fs)
    if a.stall_after:
        Faults.stall_command, count = a.stall_after.rsplit(":", 1)
        Faults.stall_at = int(count)
    for spec, lost, unanswered in ((a.late_command, False, False), (a.lost_command, True, False),
                                   (a.unanswered_command, False, True)):
        if spec:
            command, at, ms = spec.split(":")
            Faults.late_command, Faults.late_at, Faults.late_ms = command, int(at), int(ms)
            Faults.late_lost = lost
            Faults.late_unanswered = unanswered
    if a.after_list:
        AfterList.name, AfterList.command = a.after_list.split(":", 1)
        handler.abstracted_fs = with_after_list(handler.abstracted_fs)
    # Below the hostile listings: an echoed password reaches the reply a
    # hostile listing rewrites.
    handler = apply_trickles(a, handler)
    if a.hostile_list:
        HostileList.mode = a.hostile_list
        handler = type("HostileListHandler", (HostileListHooks, handler),
                       {"abstracted_fs": with_hostile_listings(handler.abstracted_fs)})
    handler = apply_transfer_faults(a, handler)
    handler = apply_directory_faults(a, handler)
    handler = apply_rename_faults(a, handler)

    import logging
    logging.basicConfig(level=logging.CRITICAL)

    server = FTPServer(("127.0.0.1", a.port), handler)
    server.max_cons = 64
    apply_connection_limit(a, server)
    print("PORT %d" % server.address[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
