"""Runs the built tavrix program against the simulated lock and checks what a user or a script
sees: exit codes, the JSON object, the state file between runs, refusals of bad input, the
progress bars on a terminal, and Ctrl-C.

Usage: cli_test.py [unittest arguments]; the program is named by the TAVRIX_BIN environment
variable.
"""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

TAVRIX = os.environ.get("TAVRIX_BIN", "tavrix")

OK, USAGE, REFUSED, FAILED, NO_LOCK, NO_READER, INTERRUPTED = 0, 2, 3, 4, 5, 6, 130
LOCK_ID = "81985529216486895"  # the simulated lock's identity, 0x0123456789ABCDEF


class ToolCase(unittest.TestCase):
    """Each test gets its own state directory; nothing touches the user's."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavrix-cli-")
        self.state = os.path.join(self.dir, "lock.json")
        self.env = dict(os.environ)
        self.env["XDG_STATE_HOME"] = os.path.join(self.dir, "xdg")
        self.env.pop("TAVRIX_PASSWORD", None)
        self.env.pop("TAVRIX_SECRET", None)
        self.env["LIBNFC_AUTO_SCAN"] = "false"
        self.env["LIBNFC_INTRUSIVE_SCAN"] = "false"

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_tool(self, *args, state=True, stdin=None):
        argv = [TAVRIX] + (["--state", self.state] if state else []) + list(args)
        return subprocess.run(argv, env=self.env, input=stdin, capture_output=True, timeout=60)

    def run_json(self, *args, expect=OK):
        p = self.run_tool("--json", *args)
        self.assertEqual(p.returncode, expect, p.stderr.decode())
        out = json.loads(p.stdout)  # nothing but the one object
        self.assertEqual(out["exitCode"], expect)
        self.assertEqual(out["ok"], expect == OK)
        return out

    def sim_state(self):
        return self.run_json("sim", "show")["values"]

    def reports(self, out, kind):
        return [r["data"] for r in out["reports"] if r["type"] == kind]


class LockCommands(ToolCase):
    """Each lock command's success and its main failure, through --json."""

    def test_scan_reports_the_lock_and_times_out_without_one(self):
        out = self.run_json("scan")
        self.assertEqual(out["lock"]["id"], LOCK_ID)
        self.assertEqual(out["lock"]["idHex"], "0123456789ABCDEF")
        self.assertTrue(out["lock"]["isNew"])
        self.assertEqual(out["lock"]["rssi"], 64)
        self.assertEqual(out["values"]["id"], LOCK_ID)
        self.assertFalse(os.path.exists(self.state), "a scan changes nothing, so writes nothing")

        out = self.run_json("--sim-away", "--timeout", "0.3", "scan", expect=NO_LOCK)
        self.assertEqual(out["outcome"], "NO_LOCK")
        self.assertIsNone(out["lock"])

    def test_unlock_and_lock_follow_charging_and_motor_and_change_the_lock(self):
        self.assertTrue(self.sim_state()["locked"])
        out = self.run_json("unlock", "--password", "123456")
        self.assertEqual(out["outcome"], "OK")
        kinds = [r["type"] for r in out["reports"] if not r["type"].startswith("sheet")]
        self.assertEqual(kinds[0], "discovered")
        self.assertEqual(kinds[-1], "finished")
        # Every charge reading, then the command, then every motor reading.
        self.assertLess(kinds.index("charging"), kinds.index("controlling"))
        levels = [c["level"] for c in self.reports(out, "charging")]
        self.assertEqual(levels, sorted(levels))
        self.assertGreaterEqual(levels[-1], 100)
        progress = [c["progress"] for c in self.reports(out, "controlling")]
        self.assertEqual(progress[0], 0)
        self.assertGreaterEqual(progress[-1], 100)
        self.assertTrue(all(c["ctrl"] == "UNLOCK" for c in self.reports(out, "controlling")))
        # The phone user's sheet texts travel with the reports.
        sheets = [s["text"] for s in self.reports(out, "sheet")]
        self.assertIn("检测到设备，ID = " + LOCK_ID, sheets)
        self.assertEqual(sheets[-1], "开锁成功")
        self.assertFalse(self.sim_state()["locked"])
        self.assertEqual(self.sim_state()["log"][-1]["operation"], "UNLOCK")

        out = self.run_json("lock", "--password", "123456")
        self.assertEqual(out["values"]["ctrl"], "LOCK")
        self.assertTrue(self.sim_state()["locked"])

    def test_wrong_password_is_a_refusal_and_leaves_the_lock_as_it_was(self):
        before = self.sim_state()
        for command in (["unlock"], ["lock"], ["log"], ["version"]):
            with self.subTest(command=command[0]):
                out = self.run_json(*command, "--password", "not-it", expect=REFUSED)
                self.assertEqual(out["outcome"], "REFUSED")
        out = self.run_json("params", "--password", "not-it", "--method", "single",
                            "--voltage", "low", "--runtime", "1", "--p1", "1", expect=REFUSED)
        self.assertEqual(self.sim_state()["locked"], before["locked"])
        self.assertEqual(self.sim_state()["motor"], before["motor"])

    def test_key_change_is_what_the_next_run_meets(self):
        out = self.run_json("set-key", "--password", "654321", "--secret", "not-it",
                            expect=REFUSED)
        self.assertEqual(self.reports(out, "key")[0]["result"], "UNAUTHORIZED")
        self.assertNotIn("654321", json.dumps(out), "the password is not echoed")
        self.run_json("unlock", "--password", "123456")  # refused change: old key still opens

        self.run_json("set-key", "--password", "654321", "--secret", "supervisor")
        self.run_json("lock", "--password", "123456", expect=REFUSED)
        self.run_json("lock", "--password", "654321")
        self.assertTrue(self.sim_state()["locked"])

    def test_passwords_come_from_the_environment_too(self):
        self.env["TAVRIX_PASSWORD"] = "654321"
        self.env["TAVRIX_SECRET"] = "supervisor"
        self.run_json("set-key")
        self.run_json("unlock")
        del self.env["TAVRIX_PASSWORD"]
        self.run_json("unlock", "--password", "123456", expect=REFUSED)

    def test_custom_data_round_trip_through_files_and_stdin(self):
        data = bytes(range(0x30, 0x30 + 56))
        path = os.path.join(self.dir, "data.bin")
        with open(path, "wb") as f:
            f.write(data)
        self.run_json("custom-data", "write", path)
        out = self.run_json("custom-data", "read")
        self.assertEqual(bytes.fromhex(out["values"]["data"]), data)

        copy = os.path.join(self.dir, "copy.bin")
        p = self.run_tool("-q", "custom-data", "read", "-o", copy)
        self.assertEqual(p.returncode, OK, p.stderr)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), data)

        reversed_data = data[::-1]
        p = self.run_tool("custom-data", "write", "-", stdin=reversed_data)
        self.assertEqual(p.returncode, OK, p.stderr)
        p = self.run_tool("-q", "custom-data", "read", "-o", "-")
        self.assertEqual(p.stdout, reversed_data)

    def test_parameters_reach_the_lock(self):
        self.run_json("params", "--password", "123456", "--method", "timer", "--voltage",
                      "medium", "--runtime", "500", "--p1", "10", "--p2", "20")
        motor = self.sim_state()["motor"]
        self.assertEqual((motor["method"], motor["clampingVoltage"], motor["totalMotorRuntime"]),
                         (3, 3300, 500))
        self.assertEqual((motor["timerP1"], motor["timerP2"]), (10, 20))

    def test_log_reads_what_the_lock_recorded(self):
        p = self.run_tool("sim", "set-log", "1700000000,alice,unlock", "1700000060,bob,lock")
        self.assertEqual(p.returncode, OK, p.stderr)
        out = self.run_json("log", "--password", "123456")
        self.assertEqual(out["values"]["entries"], [
            {"time": 1700000000, "user": "alice", "operation": "UNLOCK"},
            {"time": 1700000060, "user": "bob", "operation": "LOCK"},
        ])
        p = self.run_tool("log", "--password", "123456")
        self.assertIn("2023-11-14 22:13:20 UTC  UNLOCK  alice", p.stdout.decode())

    def test_version_and_numbered_function(self):
        out = self.run_json("version", "--password", "123456")
        self.assertEqual(out["values"]["words"], [1, 0, 2, 0])
        self.assertEqual(out["values"]["version"], "1.0.2.0")

        # Function 4 with configuration word 2 reads the custom data back.
        out = self.run_json("call", "4", "2", *(["0"] * 14))
        words = out["values"]["words"]
        self.assertEqual(len(words), 16)
        self.assertEqual(words[2:], [0] * 14)

    def test_lost_tag_and_missing_reader(self):
        out = self.run_json("--sim-leave-at", "30", "unlock", "--password", "123456",
                            expect=FAILED)
        self.assertIn("lost", out["message"])
        self.assertTrue(self.reports(out, "finished"), "the run still ends properly")

        out = self.run_json("--device", "pn532_uart:/dev/tavrix-no-such-device", "scan",
                            expect=NO_READER)
        self.assertEqual(out["outcome"], "NO_READER")

    def test_default_state_file_lives_under_the_state_directory(self):
        p = subprocess.run([TAVRIX, "unlock", "--password", "123456"], env=self.env,
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, OK, p.stderr)
        default = os.path.join(self.env["XDG_STATE_HOME"], "tavrix", "simulated-lock.json")
        self.assertTrue(os.path.exists(default))
        self.assertFalse(os.path.exists(self.state))
        p = self.run_tool("--json", "sim", "show", state=False)
        shown = json.loads(p.stdout)["values"]
        self.assertEqual(shown["file"], default)
        self.assertFalse(shown["locked"])


class BadInput(ToolCase):
    """Bad input: one line naming the problem, exit code 2, and nothing sent."""

    def write(self, name, size):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(b"\x01" * size)
        return path

    def test_each_bad_input_is_named_and_nothing_is_sent(self):
        short, long = self.write("short.bin", 55), self.write("long.bin", 57)
        params = ["params", "--password", "123456", "--voltage", "low", "--runtime", "1",
                  "--p1", "1"]
        cases = [
            (["custom-data", "write", short], "Custom data size must be 56"),
            (["custom-data", "write", long], "holds 57 bytes"),
            (["custom-data", "write", os.path.join(self.dir, "absent.bin")], "cannot read"),
            (["call", "4", "0x100000000"], "'0x100000000' is not a 32-bit number"),
            (["call", "4", "-1"], "'-1' is not a 32-bit number"),
            (["call", "4", "12ab"], "'12ab' is not a 32-bit number"),
            (["call", "256", "0"], "index 256 is above 255"),
            (params + ["--method", "fast"], "unknown method 'fast'"),
            (["params", "--password", "1", "--method", "single", "--voltage", "max",
              "--runtime", "1", "--p1", "1"], "unknown voltage 'max'"),
            (params + ["--method", "single", "--p2", "65536"], "--p2 '65536'"),
            (["log", "--password", "1", "--user", "root"], "unknown user 'root'"),
            (["--timeout", "0", "scan"], "--timeout"),
            (["unlock"], "--password is required"),
            (["open-sesame"], "open-sesame"),
            ([], "a command is required"),
            (["sim", "set-log", "yesterday,alice,unlock"], "has no time"),
        ]
        for args, problem in cases:
            with self.subTest(args=args):
                p = self.run_tool("--trace", *args)
                self.assertEqual(p.returncode, USAGE, p.stderr)
                err = p.stderr.decode()
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(problem, err)
                self.assertNotIn("trace", err, "nothing may reach the lock")
                self.assertEqual(p.stdout, b"")
                self.assertFalse(os.path.exists(self.state))

    def test_json_reports_bad_input_as_json(self):
        p = self.run_tool("--json", "call", "300")
        self.assertEqual(p.returncode, USAGE)
        out = json.loads(p.stdout)
        self.assertEqual((out["outcome"], out["exitCode"]), ("USAGE", USAGE))
        self.assertIn("above 255", out["message"])

    def test_damaged_state_file_is_never_overwritten(self):
        damaged = b'{"format": "tavrix-lock-state", "version": 1, "id": '
        with open(self.state, "wb") as f:
            f.write(damaged)
        for args in (["unlock", "--password", "123456"], ["scan"], ["sim", "show"],
                     ["sim", "set-password", "x"], ["sim", "set-log"]):
            with self.subTest(args=args):
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, USAGE, p.stderr)
                self.assertIn("damaged", p.stderr.decode())
                self.assertEqual(len(p.stderr.decode().splitlines()), 1)
                with open(self.state, "rb") as f:
                    self.assertEqual(f.read(), damaged)
        # A deliberate reset is the way out.
        self.assertEqual(self.run_tool("sim", "reset", "--password", "abc").returncode, OK)
        self.run_json("unlock", "--password", "abc")


class Presentation(ToolCase):
    """What a person sees: progress bars on a terminal, plain lines elsewhere, the trace."""

    def run_on_terminal(self, *args):
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(TAVRIX, [TAVRIX, "--state", self.state] + list(args),
                      dict(self.env, TERM="xterm"))
        out = b""
        while True:
            ready, _, _ = select.select([fd], [], [], 30)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                self.fail("no output on the terminal")
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the terminal hangs up when the program ends
                break
            if not chunk:
                break
            out += chunk
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), out.decode()

    def test_progress_bars_are_redrawn_in_place_on_a_terminal(self):
        code, out = self.run_on_terminal("--sim-latency", "1", "unlock", "--password", "123456")
        self.assertEqual(code, OK, out)
        # Every reading redraws the bar's line: back to its start, cleared, drawn again.
        charging = re.findall(r"\r\x1b\[KCharging +\[[#-]+\] +(\d+)%", out)
        motor = re.findall(r"\r\x1b\[KMotor +\[[#-]+\] +(\d+)%", out)
        self.assertEqual([int(c) for c in charging], [25, 50, 75, 100])
        self.assertEqual([int(m) for m in motor], [0, 25, 50, 75, 100])
        self.assertIn("[sheet: 开锁成功]", out)
        self.assertIn("Unlocked.", out)

    def test_plain_lines_when_not_on_a_terminal(self):
        p = self.run_tool("unlock", "--password", "123456")
        out = p.stdout.decode()
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\r", out)
        self.assertIn("Charging 50%   [sheet: 充电中（50%）]\n", out)
        self.assertIn("Motor 100%   [sheet: 开锁成功]\n", out)
        self.assertTrue(out.endswith("Unlocked.\n"), out)

    def test_trace_annotates_every_exchange_on_stderr_only(self):
        p = self.run_tool("--trace", "--json", "version", "--password", "123456")
        self.assertEqual(p.returncode, OK)
        json.loads(p.stdout)  # stdout stays pure JSON
        trace = p.stderr.decode().splitlines()
        self.assertEqual(trace[0], "trace  47 11 -> 47 47   start")
        self.assertEqual(trace[1],
                         "trace  60 00 00 00 00 -> 60 00 00 10 00 60   address query "
                         "(mailbox at 00001000)")
        notes = "\n".join(trace)
        self.assertRegex(notes, r"70 00 00 10 00 60 00 00 0C -> 70 70   "
                                r"write word 0 = 6000000C \(header\)")
        self.assertRegex(notes, r"60 02 00 00 00 -> 60 60 00 00 0C 60   trigger")
        self.assertRegex(notes, r"80 00 00 10 04 -> 80 [0-9A-F ]+ 80   read word 1")
        # The session-keyed version request, as the lock deciphered it.
        self.assertRegex(notes, r"lock deciphered: command 00, session key, read type \d+ "
                                r"object [0-9A-F]{4}")

    def test_help_and_version(self):
        p = self.run_tool("--help", state=False)
        self.assertEqual(p.returncode, OK)
        text = p.stdout.decode()
        for line in ("3    the lock refused", "5    no lock found", "6    no reader"):
            self.assertIn(line, text)
        p = self.run_tool("--version", state=False)
        self.assertRegex(p.stdout.decode(), r"^tavrix \d+\.\d+\.\d+")


class Interrupt(ToolCase):
    """Ctrl-C ends the run properly and leaves a whole state file."""

    def test_ctrl_c_during_a_run(self):
        self.run_json("lock", "--password", "123456")  # a state file to keep whole
        proc = subprocess.Popen([TAVRIX, "--state", self.state, "--sim-latency", "20", "unlock",
                                 "--password", "123456"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Wait until the run is under way (the lock was found), then interrupt it.
        first = proc.stdout.readline()
        while b"Lock " not in first:
            first = proc.stdout.readline()
            self.assertTrue(first, "the run never found the lock")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, INTERRUPTED, err)
        self.assertIn(b"Run finished", out, "the run reached its end")
        self.assertIn(b"interrupted", err)
        with open(self.state) as f:
            json.load(f)  # whole
        self.assertEqual(self.run_tool("sim", "show").returncode, OK)


if __name__ == "__main__":
    unittest.main()
