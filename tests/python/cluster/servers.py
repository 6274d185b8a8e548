"""Throw-away PostgreSQL and Redis servers on loopback, for tests and benchmarks.

Each server lives in its own temporary directory on a free port and can be
stopped and started again on the same port and data (an outage) or frozen with
SIGSTOP (a server that holds connections open but never answers). Nothing
here needs psycopg or redis-py. ``load_source`` loads the brisklet.cluster package
from its directory for processes that have no brisklet package with it.
"""

from __future__ import annotations

import contextlib
import glob
import importlib.util
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import types
from pathlib import Path


def load_source(name: str, path) -> types.ModuleType:
    """Runs a module's source, a file or a package directory, as module ``name``,
    registered in sys.modules. A package's parent package, when missing, is
    a bare one standing in for it, so that the package's relative imports work.
    """
    path = Path(path)
    parent, _, _ = name.rpartition(".")
    if parent and parent not in sys.modules:
        stand_in = types.ModuleType(parent)
        stand_in.__path__ = [str(path.parent)]
        sys.modules[parent] = stand_in
    if path.is_dir():
        found = importlib.util.spec_from_file_location(
            name, path / "__init__.py", submodule_search_locations=[str(path)]
        )
    else:
        found = importlib.util.spec_from_file_location(name, path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    try:
        found.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def postgres_bindir() -> str | None:
    """A directory with initdb, postgres and pg_isready, or None."""
    wanted = ("initdb", "postgres", "pg_isready")
    env = os.environ.get("BRISKLET_PG_BINDIR")
    if env:
        candidates = [env]
    else:
        # Newest installed major version first; PATH as a last resort.
        candidates = sorted(
            glob.glob("/usr/lib/postgresql/*/bin"),
            key=lambda d: int(Path(d).parent.name) if Path(d).parent.name.isdigit() else 0,
            reverse=True,
        )
        found = shutil.which("postgres")
        if found:
            candidates.append(str(Path(found).parent))
    for directory in candidates:
        if all(os.access(os.path.join(directory, tool), os.X_OK) for tool in wanted):
            return directory
    return None


def redis_server_binary() -> str | None:
    return os.environ.get("BRISKLET_REDIS_SERVER") or shutil.which("redis-server")


def process_tree(root: int) -> list[int]:
    """``root`` and its descendants. PostgreSQL backends call setsid(), so a
    process group does not reach them."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The command name may hold spaces; fields resume after ')'.
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def signal_tree(root: int, signum: int) -> None:
    for pid in process_tree(root):
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass


class Server:
    """A server process and its children."""

    name = "server"

    def __init__(self) -> None:
        self.port = free_port()
        self.workdir = tempfile.mkdtemp(prefix=f"brisklet-{self.name}-")
        self.log_path = os.path.join(self.workdir, "server.log")
        self._proc: subprocess.Popen | None = None
        self._frozen = False

    # subclasses: _command(), _ready(), and the signals that stop them
    _stop_signal = signal.SIGTERM
    _discard_signal = signal.SIGKILL

    @property
    def url(self) -> str:
        raise NotImplementedError

    def start(self, timeout: float = 30.0) -> None:
        assert self._proc is None, "already running"
        with open(self.log_path, "ab") as log:
            self._proc = subprocess.Popen(
                self._command(),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                cwd=self.workdir,
                start_new_session=True,
            )
        deadline = time.monotonic() + timeout
        while not self._ready():
            if self._proc.poll() is not None:
                self._proc = None
                raise RuntimeError(f"{self.name} exited while starting:\n{self.log_tail()}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{self.name} not ready in {timeout}s:\n{self.log_tail()}")
            time.sleep(0.05)

    def stop(self, timeout: float = 20.0, *, keep_data: bool = True) -> None:
        """Stops the server; ``keep_data=False`` skips saving what is about to be deleted."""
        proc, self._proc = self._proc, None
        if proc is None:
            return
        self.thaw(proc)
        proc.send_signal(self._stop_signal if keep_data else self._discard_signal)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            signal_tree(proc.pid, signal.SIGKILL)
            proc.wait(timeout)

    def freeze(self) -> None:
        assert self._proc is not None, "not running"
        # The parent first, so that it starts no new children meanwhile.
        os.kill(self._proc.pid, signal.SIGSTOP)
        signal_tree(self._proc.pid, signal.SIGSTOP)
        self._frozen = True

    def thaw(self, proc: subprocess.Popen | None = None) -> None:
        proc = proc or self._proc
        if self._frozen and proc is not None:
            signal_tree(proc.pid, signal.SIGCONT)
        self._frozen = False

    @contextlib.contextmanager
    def stopped(self):
        """Stops the server for the block, then starts it on the same port and data."""
        self.stop()
        try:
            yield
        finally:
            self.start()

    @contextlib.contextmanager
    def frozen(self):
        """Freezes the server for the block: connections stay open, nothing answers."""
        self.freeze()
        try:
            yield
        finally:
            self.thaw()

    def close(self) -> None:
        try:
            self.stop(keep_data=False)
        finally:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def log_tail(self, lines: int = 30) -> str:
        try:
            with open(self.log_path, errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return "(no log)"

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


class PostgresServer(Server):
    """PostgreSQL in a fresh data directory, run as an unprivileged user when we are root.

    ``durable=False`` turns off fsync and synchronous commit, which tests do
    not need; benchmarks keep the defaults.
    """

    name = "postgres"
    _stop_signal = signal.SIGINT  # fast shutdown: disconnect clients, checkpoint, stop
    _discard_signal = signal.SIGQUIT  # immediate shutdown, children included
    user = "brisklet"
    dbname = "postgres"

    def __init__(self, bindir: str, *, durable: bool = False) -> None:
        super().__init__()
        self.bindir = bindir
        self.durable = durable
        self.datadir = os.path.join(self.workdir, "data")
        self._as_user: list[str] = []
        if os.geteuid() == 0:
            # PostgreSQL refuses to run as root.
            try:
                account = pwd.getpwnam("postgres")
            except KeyError:
                account = pwd.getpwnam("nobody")
            os.chown(self.workdir, account.pw_uid, account.pw_gid)
            self._as_user = [
                "setpriv",
                f"--reuid={account.pw_uid}",
                f"--regid={account.pw_gid}",
                "--clear-groups",
                "--",
            ]
        subprocess.run(
            [
                *self._as_user,
                os.path.join(bindir, "initdb"),
                "-D", self.datadir,
                "-U", self.user,
                "--auth=trust",
                "-E", "UTF8",
                "--no-locale",
                "--no-sync",
                "--no-instructions",
            ],
            check=True,
            cwd=self.workdir,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )

    @property
    def url(self) -> str:
        return f"postgresql://{self.user}@127.0.0.1:{self.port}/{self.dbname}"

    def _command(self) -> list[str]:
        settings = {
            "listen_addresses": "127.0.0.1",
            "unix_socket_directories": self.workdir,
            "max_connections": "100",
            "shared_buffers": "32MB",
        }
        if not self.durable:
            settings.update(fsync="off", synchronous_commit="off", full_page_writes="off")
        args = [*self._as_user, os.path.join(self.bindir, "postgres"), "-D", self.datadir]
        args += ["-p", str(self.port)]
        for name, value in settings.items():
            args += ["-c", f"{name}={value}"]
        return args

    def _ready(self) -> bool:
        probe = subprocess.run(
            [os.path.join(self.bindir, "pg_isready"), "-q", "-h", "127.0.0.1",
             "-p", str(self.port), "-t", "1"],
            check=False,
        )
        return probe.returncode == 0

    def version(self) -> str:
        out = subprocess.run(
            [os.path.join(self.bindir, "postgres"), "--version"],
            capture_output=True, text=True, check=False,
        )
        return out.stdout.strip()


class RedisServer(Server):
    """Redis that saves its data on shutdown, so a restart keeps the claims.

    ``password`` turns on ``requirepass``; ``tls=True`` serves TLS only, with
    a server certificate for 127.0.0.1 from a throw-away CA made here by
    openssl (``ca_file``), clients unauthenticated.
    """

    name = "redis"

    def __init__(self, binary: str, *, password: str | None = None, tls: bool = False) -> None:
        super().__init__()
        self.binary = binary
        self.password = password
        self.tls = tls
        self.ca_file = os.path.join(self.workdir, "ca.pem")
        if tls:
            make_certificates(self.workdir)

    @property
    def url(self) -> str:
        """The server's URL, its password escaped as a URL needs."""
        from urllib.parse import quote

        auth = f":{quote(self.password, safe='')}@" if self.password else ""
        if self.tls:
            return f"rediss://{auth}127.0.0.1:{self.port}/0?ssl_ca_certs={self.ca_file}"
        return f"redis://{auth}127.0.0.1:{self.port}/0"

    def _command(self) -> list[str]:
        command = [
            self.binary,
            "--bind", "127.0.0.1",
            "--dir", self.workdir,
            "--save", "3600 1",  # no background saves, but one at shutdown
            "--appendonly", "no",
            "--daemonize", "no",
            "--protected-mode", "no",
        ]
        if self.tls:
            command += [
                "--port", "0",
                "--tls-port", str(self.port),
                "--tls-cert-file", os.path.join(self.workdir, "server.pem"),
                "--tls-key-file", os.path.join(self.workdir, "server.key"),
                "--tls-ca-cert-file", self.ca_file,
                "--tls-auth-clients", "no",
            ]
        else:
            command += ["--port", str(self.port)]
        if self.password:
            command += ["--requirepass", self.password]
        return command

    def _ready(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as raw:
                sock = raw
                if self.tls:
                    import ssl

                    context = ssl.create_default_context(cafile=self.ca_file)
                    sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
                try:
                    sock.sendall(b"PING\r\n")
                    # Without the password the server still answers, refusing.
                    return sock.recv(64).startswith((b"+PONG", b"-NOAUTH"))
                finally:
                    sock.close()
        except OSError:
            return False

    def version(self) -> str:
        out = subprocess.run([self.binary, "--version"], capture_output=True, text=True, check=False)
        return out.stdout.strip()


def make_certificates(directory: str) -> None:
    """A throw-away CA (ca.pem) and its certificate for 127.0.0.1 (server.pem, server.key)."""
    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    # The extensions strict verification wants (CPython 3.13 verifies with
    # VERIFY_X509_STRICT): a critical CA constraint, key usages, and the
    # server certificate's authority key identifier.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=brisklet test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(directory, "san.ext"), "w") as ext:
        ext.write("subjectAltName = IP:127.0.0.1\n"
                  "basicConstraints = critical,CA:FALSE\n"
                  "keyUsage = critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage = serverAuth\n"
                  "authorityKeyIdentifier = keyid,issuer\n"
                  "subjectKeyIdentifier = hash\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")


def pgbouncer_binary() -> str | None:
    return os.environ.get("BRISKLET_PGBOUNCER") or shutil.which("pgbouncer") or next(
        (p for p in ("/usr/sbin/pgbouncer",) if os.access(p, os.X_OK)), None
    )


class PgBouncerServer(Server):
    """PgBouncer in transaction mode in front of a PostgresServer, as production pools run.

    Its clients get a server connection per transaction: no session state
    survives between statements, and server-side prepared statements fail.
    Run as an unprivileged user when we are root (PgBouncer refuses root).
    """

    name = "pgbouncer"

    def __init__(self, binary: str, postgres: PostgresServer) -> None:
        super().__init__()
        self.binary = binary
        self.postgres = postgres
        self._as_user = postgres._as_user
        config = os.path.join(self.workdir, "pgbouncer.ini")
        with open(os.path.join(self.workdir, "userlist.txt"), "w") as users:
            users.write(f'"{postgres.user}" ""\n')
        with open(config, "w") as ini:
            ini.write(textwrap.dedent(f"""\
                [databases]
                * = host=127.0.0.1 port={postgres.port}
                [pgbouncer]
                listen_addr = 127.0.0.1
                listen_port = {self.port}
                unix_socket_dir =
                auth_type = trust
                auth_file = {self.workdir}/userlist.txt
                pool_mode = transaction
                max_client_conn = 200
                default_pool_size = 20
                logfile = {self.log_path}.pgbouncer
                """))
        if self._as_user:
            uid = int(self._as_user[1].split("=")[1])
            gid = int(self._as_user[2].split("=")[1])
            for path in (self.workdir, config, os.path.join(self.workdir, "userlist.txt")):
                os.chown(path, uid, gid)
        self.config = config

    @property
    def url(self) -> str:
        return f"postgresql://{self.postgres.user}@127.0.0.1:{self.port}/{self.postgres.dbname}"

    def _command(self) -> list[str]:
        return [*self._as_user, self.binary, self.config]

    def _ready(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def version(self) -> str:
        out = subprocess.run([self.binary, "--version"], capture_output=True, text=True, check=False)
        return out.stdout.strip().splitlines()[0] if out.stdout else "pgbouncer"
