#!/usr/bin/python3
"""The Debian package built by scripts/package: its files and control fields, lintian, the
dependencies resolving on this machine's Debian, and an install into a throw-away root
(dpkg --root) in which the installed agent starts, answers orvactl and stops, after which a
purge leaves nothing behind.

usage: package_test.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SRC, BUILD = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

EXPECTED_FILES = {
    "./usr/lib/orvadesk/orvadesk",
    "./usr/lib/orvadesk/orvactl",
    "./usr/lib/orvadesk/libpingrel.so",
    "./usr/lib/orvadesk/libcardstrap.so",
    "./usr/lib/orvadesk/OrvaDeskRes_enu.json",
    "./usr/bin/orvadesk",
    "./usr/bin/orvactl",
    "./etc/xdg/autostart/OrvaDesk.desktop",
    "./usr/share/man/man1/orvadesk.1.gz",
    "./usr/share/man/man1/orvactl.1.gz",
    "./usr/share/doc/orvadesk/copyright",
    "./usr/share/doc/orvadesk/changelog.gz",
    "./usr/share/doc/orvadesk/README.md.gz",
    "./usr/share/doc/orvadesk/examples/demo-page/index.html",
    "./usr/include/orvadesk/Pingrel.h",
    "./usr/include/orvadesk/Cardstrap.h",
    "./usr/share/dbus-1/services/org.orva.OrvaDesk.service",
    "./usr/lib/systemd/user/orvadesk.service",
}
# Runtime libraries every build links or loads, and the programs the agent starts.
EXPECTED_DEPENDS = ["libc6", "libstdc++6", "libssl3", "libjsoncpp25", "libcurl4", "libldap-2.5-0", "libpugixml1v5",
                    "libminizip1", "libqt6widgets6", "libqt6dbus6", "libnss3-tools", "qt6-qpa-plugins"]


def read(path):
    with open(path) as fh:
        return fh.read()


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Package(unittest.TestCase):
    deb = None

    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, ORVA_BUILD_DIR=BUILD)
        r = run([os.path.join(SRC, "scripts/package"), "--no-build"], cwd=SRC, env=env)
        assert r.returncode == 0, r.stdout
        cls.deb = os.path.join(SRC, r.stdout.strip().splitlines()[-1])  # absolute stays absolute

    def test_files_and_control_fields(self):
        r = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout)
        names = {line.split()[5] for line in r.stdout.splitlines() if line.split()}
        self.assertEqual(EXPECTED_FILES - names, set())
        # Nothing of the tests or the demo tokens, no build paths.
        for n in names:
            self.assertNotIn("softskf", n)
            self.assertNotIn("p11shim", n)
            self.assertNotIn("standin", n)
        info = run(["dpkg-deb", "--field", self.deb, "Package", "Version", "Architecture", "Depends"]).stdout
        fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
        self.assertEqual(fields["Package"], "orvadesk")
        version = read(os.path.join(SRC, "CMakeLists.txt")).split("project(OrvaDesk VERSION ")[1].split()[0]
        self.assertEqual(fields["Version"], version)
        depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
        for d in EXPECTED_DEPENDS:
            self.assertIn(d, depends, fields["Depends"])
        # The binaries carry no search path of the build tree.
        with tempfile.TemporaryDirectory() as x:
            run(["dpkg-deb", "-x", self.deb, x])
            for prog in ["orvadesk", "orvactl", "libpingrel.so", "libcardstrap.so"]:
                dyn = run(["readelf", "-d", os.path.join(x, "usr/lib/orvadesk", prog)]).stdout
                self.assertNotIn("RPATH", dyn, prog)
                self.assertNotIn("RUNPATH", dyn, prog)

    def test_lintian_finds_no_error(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = run(["lintian", "--fail-on", "error", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("E: ", r.stdout)

    def test_dependencies_resolve_on_this_debian(self):
        if not shutil.which("apt-get"):
            self.skipTest("no apt-get")
        # A simulation: what apt would install for the package, nothing changes.
        r = run(["apt-get", "install", "-s", "--no-install-recommends", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Inst orvadesk", r.stdout)
        if not shutil.which("debootstrap"):
            print("package_test: no clean Debian 12 root here (debootstrap is missing); the dependencies were "
                  "resolved by apt-get's simulation and the install tried with dpkg --root", file=sys.stderr)

    def test_install_start_and_purge_in_a_throwaway_root(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "root")
            admin = os.path.join(root, "var/lib/dpkg")
            for d in ["info", "updates", "triggers"]:
                os.makedirs(os.path.join(admin, d))
            for f in ["status", "available"]:
                open(os.path.join(admin, f), "w").close()
            before = set()
            for dirpath, dirs, files in os.walk(root):
                before.update(os.path.join(dirpath, n) for n in dirs + files)
            dpkg = ["dpkg", "--root", root, "--log=/dev/null", "--force-depends", "--force-script-chrootless"]
            if os.geteuid() != 0:
                dpkg.append("--force-not-root")
            r = run(dpkg + ["-i", self.deb])
            self.assertEqual(r.returncode, 0, r.stdout)
            for f in EXPECTED_FILES:
                self.assertTrue(os.path.lexists(os.path.join(root, f)), f)

            # The installed agent (its libraries are this machine's) in private folders.
            home = os.path.join(tmp, "home")
            machine = os.path.join(tmp, "machine")
            os.makedirs(machine)
            port = free_port()
            with open(os.path.join(machine, "settings.json"), "w") as fh:
                json.dump({"SOFTWARE\\ORVA\\OrvaDesk": {"ServicePort": port, "LanguageID": 1033}}, fh)
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ORVADESK_UI_SCRIPT")}
            env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache",
                       XDG_DATA_HOME=home + "/.local/share", ORVADESK_MACHINE_DIR=machine,
                       ORVADESK_USER_DIR=home + "/.config/orvadesk", DBUS_SESSION_BUS_ADDRESS="disabled:")
            version = read(os.path.join(SRC, "CMakeLists.txt")).split("project(OrvaDesk VERSION ")[1].split()[0]
            r = run([os.path.join(root, "usr/bin/orvadesk"), "--version"], env=env, timeout=10)
            self.assertEqual((r.returncode, r.stdout), (0, "orvadesk %s\n" % version))
            self.assertFalse(wait_port(port, 0.2))  # it started no agent
            with open(os.path.join(tmp, "agent.out"), "w") as out:
                agent = subprocess.Popen([os.path.join(root, "usr/bin/orvadesk")], env=env, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
            try:
                self.assertTrue(wait_port(port, 20), read(os.path.join(tmp, "agent.out")))
                r = run([os.path.join(root, "usr/bin/orvactl"), '{"msgType":"get_version"}'], env=env)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn('"respType":"get_version_resp"', r.stdout)
            finally:
                agent.send_signal(signal.SIGTERM)
                try:
                    code = agent.wait(15)
                except subprocess.TimeoutExpired:
                    os.killpg(agent.pid, signal.SIGKILL)
                    code = agent.wait()
            self.assertEqual(code, 0, read(os.path.join(tmp, "agent.out")))
            # The agent found its English resource file beside it: no complaint in its output.
            self.assertNotIn("OrvaDeskRes_enu.json", read(os.path.join(tmp, "agent.out")))

            r = run(dpkg + ["-P", "orvadesk"])
            self.assertEqual(r.returncode, 0, r.stdout)
            left = []
            for dirpath, dirs, files in os.walk(root):
                for n in dirs + files:
                    p = os.path.join(dirpath, n)
                    if p not in before and not p.startswith(admin):
                        left.append(p)
            self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
