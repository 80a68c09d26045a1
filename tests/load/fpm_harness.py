"""PHP-FPM behind nginx on 127.0.0.1, for whole-process checks of the module as operators run
it: a php-fpm master with pools of our choosing (each on a unix socket in the work directory),
its own php.ini (no scan directory, so a package installed in /etc/php is not loaded), and
nginx in front routing /<pool>/<script>.php to the pool's socket. Used by fpm_load.py; other
checks import it the same way:

    from fpm_harness import Fpm, Nginx
    fpm = Fpm(work, module, ini={"mirvo.cafile": ca}, process_control_timeout="10s")
    fpm.pool("app", pm="ondemand", max_children=4, admin={"mirvo.async_workers": 1},
             env={"FABRIC": url}, extra={"pm.process_idle_timeout": "2s"})
    fpm.start(); nginx = Nginx(work, port, fpm); nginx.start()
    status, body = nginx.get("/app/script.php?x=1")
    fpm.reload(); fpm.stop(fast=True); nginx.stop()
"""

import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FPM_BINARY = "/usr/sbin/php-fpm8.2"
NGINX_BINARY = "/usr/sbin/nginx"
# Words in the FPM and PHP logs that mean a crash, a cut drain or a PHP error.
BAD_LOG_WORDS = ("exited on signal", "SIGSEGV", "SIGKILL", "Segmentation", "Assertion", "Fatal",
                 "PHP Warning", "PHP Notice", "leak", "zend_mm_heap corrupted")


def running_as_root():
    return os.geteuid() == 0


def wait_for(predicate, timeout, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(step)
    return False


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def add_check_arguments(parser):
    """The command line of a check that takes php.ini settings: the module, the fabric's control
    port, nginx's port, the work directory, the settings (NAME=VALUE, repeatable) and the
    php-fpm to run."""
    parser.add_argument("--module", required=True)
    parser.add_argument("--fabric-port-base", type=int, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--ini", action="append", default=[])
    add_fpm_arguments(parser)


def add_fpm_arguments(parser):
    """The php-fpm to run: Debian's (with opcache) or a build of our own."""
    parser.add_argument("--fpm", default=FPM_BINARY, help="php-fpm binary (default: Debian's php-fpm8.2)")
    parser.add_argument("--no-opcache", dest="opcache", action="store_false",
                        help="the php-fpm has no opcache (a build without it)")


class Fpm:
    """A php-fpm master of its own. ini: php.ini lines (name -> value) after the module's
    extension line; pools are added with pool() before start()."""

    def __init__(self, work, module, ini=None, process_control_timeout="10s", binary=FPM_BINARY, opcache=True):
        self.work = os.path.abspath(work)
        self.module = module
        self.ini = dict(ini or {})
        self.process_control_timeout = process_control_timeout
        self.binary = binary
        self.opcache = opcache
        self.pools = {}
        self.process = None
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(f"{self.work}/www", exist_ok=True)
        for name in ("fpm.log", "php-error.log"):
            open(f"{self.work}/{name}", "w").close()
        os.chmod(f"{self.work}/php-error.log", 0o666)

    def pool(self, name, pm="static", max_children=8, max_requests=0, admin=None, values=None, env=None,
             extra=None):
        """admin: php_admin_value[...] entries; values: php_value[...]; env: env[...]; extra:
        any other pool directive (e.g. pm.process_idle_timeout)."""
        self.pools[name] = dict(pm=pm, max_children=max_children, max_requests=max_requests,
                                admin=dict(admin or {}), values=dict(values or {}), env=dict(env or {}),
                                extra=dict(extra or {}))
        return self.pools[name]

    def socket(self, name):
        return f"{self.work}/{name}.sock"

    def write_config(self):
        lines = [f"extension={self.module}"]
        if self.opcache:
            lines += ["zend_extension=opcache", "opcache.enable=1"]
        lines += ["memory_limit=128M", "display_errors=Off", "log_errors=On",
                  f"error_log={self.work}/php-error.log"]
        lines += [f'{k}="{v}"' for k, v in self.ini.items()]
        with open(f"{self.work}/php.ini", "w") as f:
            f.write("\n".join(lines) + "\n")
        conf = ["[global]", f"pid = {self.work}/fpm.pid", f"error_log = {self.work}/fpm.log",
                "log_level = notice", "daemonize = no",
                f"process_control_timeout = {self.process_control_timeout}"]
        for name, p in self.pools.items():
            conf += ["", f"[{name}]", f"listen = {self.socket(name)}", "listen.mode = 0666",
                     f"pm = {p['pm']}", f"pm.max_children = {p['max_children']}",
                     f"pm.max_requests = {p['max_requests']}", "catch_workers_output = yes",
                     "decorate_workers_output = no", "clear_env = yes"]
            if p["pm"] == "dynamic":
                conf += ["pm.start_servers = 1", "pm.min_spare_servers = 1",
                         f"pm.max_spare_servers = {p['max_children']}"]
            if running_as_root():
                conf += ["user = www-data", "group = www-data"]
            conf += [f"php_admin_value[{k}] = {v}" for k, v in p["admin"].items()]
            conf += [f"php_value[{k}] = {v}" for k, v in p["values"].items()]
            conf += [f"env[{k}] = {v}" for k, v in p["env"].items()]
            conf += [f"{k} = {v}" for k, v in p["extra"].items()]
        with open(f"{self.work}/php-fpm.conf", "w") as f:
            f.write("\n".join(conf) + "\n")

    def start(self, timeout=15):
        self.write_config()
        for name in self.pools:
            if os.path.exists(self.socket(name)):
                os.unlink(self.socket(name))  # left by an earlier run: not a sign of this one
        env = dict(os.environ, PHP_INI_SCAN_DIR="")
        self.process = subprocess.Popen(
            [self.binary, "-F", "-y", f"{self.work}/php-fpm.conf", "-c", f"{self.work}/php.ini"],
            stdout=open(f"{self.work}/fpm.stdout", "a"), stderr=subprocess.STDOUT, env=env)
        if not wait_for(lambda: all(os.path.exists(self.socket(n)) for n in self.pools), timeout):
            raise RuntimeError(f"php-fpm did not start; see {self.work}/fpm.log")
        return self

    @property
    def pid(self):
        return self.process.pid

    def children(self):
        """Pids of the master's children (every pool)."""
        out = subprocess.run(["ps", "--ppid", str(self.pid), "-o", "pid="], capture_output=True, text=True).stdout
        return [int(x) for x in out.split()]

    def children_rss_kib(self):
        return rss_kib(self.children())

    def reload(self, timeout=60):
        """Graceful reload (SIGUSR2), as `systemctl reload` does: the config is read again
        (write_config first to change it); returns once every pool listens again."""
        self.write_config()
        before = set(self.children())
        self.process.send_signal(signal.SIGUSR2)
        # The master execs itself again: wait until the old children are gone.
        wait_for(lambda: not (before & set(self.children())), timeout, 0.1)

    def stop(self, fast=False, timeout=60):
        """SIGQUIT (graceful) or SIGTERM (fast stop); returns the master's exit status."""
        if not self.process or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM if fast else signal.SIGQUIT)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"php-fpm did not stop within {timeout} s")

    def bad_log_lines(self):
        hits = []
        for name in ("fpm.log", "php-error.log", "fpm.stdout"):
            path = f"{self.work}/{name}"
            if os.path.exists(path):
                text = open(path, errors="replace").read()
                hits += [f"{name}: {l}" for l in text.splitlines() if any(w in l for w in BAD_LOG_WORDS)]
        return hits

    def install_script(self, path, name=None):
        shutil.copy(path, f"{self.work}/www/{name or os.path.basename(path)}")


class Nginx:
    """nginx on 127.0.0.1:port in front of the pools of an Fpm: /<pool>/<script>.php runs
    www/<script>.php in that pool."""

    def __init__(self, work, port, fpm):
        self.work = os.path.abspath(work)
        self.port = port
        self.fpm = fpm
        self.process = None

    def start(self, timeout=15):
        d = self.work
        os.makedirs(f"{d}/nginx-tmp", exist_ok=True)
        locations = "".join(f"""
        location ~ ^/{name}(/[a-z0-9_]+\\.php)$ {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {self.fpm.work}/www$1;
            fastcgi_param SCRIPT_NAME $1;
            fastcgi_pass unix:{self.fpm.socket(name)};
        }}""" for name in self.fpm.pools)
        user = "user www-data;\n" if running_as_root() else ""
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(f"""{user}worker_processes 2;
daemon off;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {d}/nginx-tmp;
    proxy_temp_path {d}/nginx-tmp;
    fastcgi_temp_path {d}/nginx-tmp;
    uwsgi_temp_path {d}/nginx-tmp;
    scgi_temp_path {d}/nginx-tmp;
    fastcgi_read_timeout 120s;
    server {{
        listen 127.0.0.1:{self.port};
        {locations}
    }}
}}
""")
        self.process = subprocess.Popen([NGINX_BINARY, "-c", f"{d}/nginx.conf", "-p", d, "-e", f"{d}/nginx-error.log"],
                                        stdout=subprocess.DEVNULL, stderr=open(f"{d}/nginx.stderr", "w"))

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return True
            except OSError:
                return False
        if not wait_for(up, timeout):
            raise RuntimeError(f"nginx did not start; see {d}/nginx-error.log")
        return self

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, timeout=60):
        """(status, body text) of one GET."""
        try:
            with urllib.request.urlopen(self.url(path), timeout=timeout) as r:
                return r.status, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
