"""Runs the built tavrix program against the simulated lock and checks what a user or a script
sees: exit codes, what goes to stdout and what to stderr, the JSON document, passwords, the
state file between runs and when runs overlap, refusals of bad input, the progress bars on a
terminal, and Ctrl-C.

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
import stat
import struct
import subprocess
import tempfile
import termios
import fcntl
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
        self.env.pop("LIBNFC_LOG_LEVEL", None)
        self.env["LIBNFC_AUTO_SCAN"] = "false"
        self.env["LIBNFC_INTRUSIVE_SCAN"] = "false"

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_tool(self, *args, state=True, stdin=b"", user=None):
        """stdin is never a terminal here, so the tool never waits at a password prompt."""
        argv = [TAVRIX] + (["--state", self.state] if state else []) + list(args)
        return subprocess.run(argv, env=self.env, input=stdin, capture_output=True, timeout=60,
                              user=user)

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
        for flags in ([], ["-q"]):
            p = self.run_tool(*flags, "custom-data", "read", "-o", "-")
            self.assertEqual(p.stdout, reversed_data, "the bytes and nothing else")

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
        self.assertEqual(p.stdout.decode(), "TIME                     OPERATION  USER\n"
                                            "2023-11-14 22:13:20 UTC  UNLOCK     alice\n"
                                            "2023-11-14 22:14:20 UTC  LOCK       bob\n")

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
        # libnfc's own log line comes only when asked for.
        for flags, libnfc_speaks in (([], False), (["--verbose"], True)):
            with self.subTest(flags=flags):
                p = self.run_tool(*flags, "--device", "pn532_uart:/dev/tavrix-no-such-device",
                                  "scan")
                self.assertEqual(p.returncode, NO_READER)
                err = p.stderr.decode()
                self.assertTrue(err.splitlines()[-1].startswith("tavrix: no reader: "), err)
                self.assertEqual(len(err.splitlines()) > 1, libnfc_speaks, err)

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
            (["set-key", "--password", "654321"], "--secret is required"),
            (["open-sesame"], "unknown command 'open-sesame'"),
            ([], "a command is required"),
            (["sim", "set-log", "yesterday,alice,unlock"], "has no time"),
            # A word more than the mailbox holds after its header would be written past it.
            (["call", "4"] + ["0"] * 16, "at most 15 words"),
            # An unset shell variable is not a choice of the simulated lock.
            (["--device", "", "scan"], "--device is empty"),
            (["custom-data", "write", self.dir], "is a folder"),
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

    def test_mistakes_on_the_command_line_are_named_with_what_was_meant(self):
        cases = [
            (["unlok", "--password", "1"], "unknown command 'unlok'; did you mean 'unlock'?",
             "tavrix --help"),
            (["unlock", "--pasword", "1"], "unknown option '--pasword'; did you mean "
             "'--password'?", "tavrix unlock --help"),
            (["--jsn", "scan"], "unknown option '--jsn'; did you mean '--json'?",
             "tavrix scan --help"),
            (["custom-data"], "custom-data needs a command: write or read",
             "tavrix custom-data --help"),
            (["custom-data", "raed"], "unknown command 'raed'; did you mean 'read'?",
             "tavrix custom-data --help"),
            (["sim"], "sim needs a command: show, reset, set-password, set-secret or set-log",
             "tavrix sim --help"),
        ]
        for args, message, helper in cases:
            with self.subTest(args=args):
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, USAGE)
                self.assertEqual(p.stderr.decode(), f"tavrix: {message} (see {helper})\n")
        # Bad input that is not a misuse of the command line gets no pointer to the help.
        p = self.run_tool("call", "300")
        self.assertEqual(p.stderr.decode(), "tavrix: index 300 is above 255\n")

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
                self.assertNotIn("exception", p.stderr.decode(), "the parser's own words")
                self.assertEqual(len(p.stderr.decode().splitlines()), 1)
                with open(self.state, "rb") as f:
                    self.assertEqual(f.read(), damaged)
        # A deliberate reset is the way out.
        self.assertEqual(self.run_tool("sim", "reset", "--password", "abc").returncode, OK)
        self.run_json("unlock", "--password", "abc")


class Presentation(ToolCase):
    """What a person sees: progress bars on a terminal, plain lines elsewhere, the trace."""

    def run_on_terminal(self, *args, columns=100, typed=None, resize_to=None):
        """Runs the tool on a terminal of the given width; `typed` is sent once the tool asks,
        and the terminal takes `resize_to` columns once the first bar is drawn."""
        pid, fd = pty.fork()
        if pid == 0:
            fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            os.execve(TAVRIX, [TAVRIX, "--state", self.state] + list(args),
                      dict(self.env, TERM="xterm"))
        out = b""
        while True:
            if typed is not None and b": " in out:
                os.write(fd, typed)
                typed = None
            if resize_to is not None and b"Charging" in out:
                fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize_to, 0, 0))
                resize_to = None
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
        self.assertNotIn("sheet", out, "the phone's sheet texts only with --verbose")
        self.assertIn("Unlocked.", out)

    def test_every_redraw_fits_a_narrow_terminal(self):
        # A line as wide as the terminal wraps, and the next redraw leaves the wrap behind.
        for columns, args in [(50, []), (30, []), (50, ["--verbose"]), (12, [])]:
            with self.subTest(columns=columns, args=args):
                code, out = self.run_on_terminal(*args, "unlock", "--password", "123456",
                                                 columns=columns)
                self.assertEqual(code, OK, out)
                # What is drawn after each clear, up to the line's end, is redrawn in place.
                drawn = [chunk.split("\r\n")[0] for chunk in out.split("\r\x1b[K")[1:]]
                redrawn = [d for d in drawn if d.startswith(("Charging", "Motor", "Waiting"))]
                self.assertGreaterEqual(len(redrawn), 9)
                for piece in redrawn:
                    wide = sum(2 if ord(c) >= 0x1100 else 1 for c in piece)
                    self.assertLess(wide, columns, repr(piece))
                self.assertTrue(re.search(r"Motor +.*100%", out) or columns < 20, out)

    def test_bars_follow_a_resized_terminal(self):
        code, out = self.run_on_terminal("--sim-latency", "20", "unlock", "--password", "123456",
                                         columns=100, resize_to=30)
        self.assertEqual(code, OK, out)
        motor = [d.split("\r\n")[0] for d in out.split("\r\x1b[K") if d.startswith("Motor")]
        self.assertTrue(motor)
        for piece in motor:
            self.assertLess(len(piece), 30, repr(piece))

    def test_plain_lines_on_stderr_when_not_on_a_terminal(self):
        p = self.run_tool("unlock", "--password", "123456")
        self.assertEqual(p.stdout, b"", "unlocking reads nothing, so prints no result")
        err = p.stderr.decode()
        self.assertNotIn("\x1b", err)
        self.assertNotIn("\r", err)
        self.assertIn("Charging 50%\n", err)
        self.assertIn("Motor 100%\n", err)
        self.assertTrue(err.endswith("Unlocked.\n"), err)
        self.assertIsNone(re.search(r"[\u3000-\u9fff]", err), "status lines are English")

        p = self.run_tool("--verbose", "unlock", "--password", "123456")
        self.assertIn("Motor 100%   [sheet: 开锁成功]\n", p.stderr.decode())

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
        codes = [int(c) for c in re.findall(r"^  (\d+) +\S", text, re.M)]
        self.assertEqual(codes, [0, 1, 2, 3, 4, 5, 6, 130])
        self.assertIn("visible to other users", text)
        p = self.run_tool("--version", state=False)
        self.assertRegex(p.stdout.decode(), r"^tavrix \d+\.\d+\.\d+")

        # A command's help: its own options and the common ones, not the long footer.
        for command in (["unlock"], ["custom-data", "read"], ["sim", "reset"]):
            with self.subTest(command=command):
                text = self.run_tool(*command, "--help", state=False).stdout.decode()
                for option in ("--device", "--state", "--json", "--timeout"):
                    self.assertIn(option, text)
                self.assertNotIn("Exit codes:", text)
                self.assertNotIn("Examples", text)


class Output(ToolCase):
    """stdout carries the result alone (text, bytes or one JSON document); the rest is stderr."""

    def test_stdout_holds_the_result_and_nothing_else(self):
        data = bytes(range(56))
        self.run_tool("custom-data", "write", "-", stdin=data)
        cases = [
            (["custom-data", "read", "-o", "-"], data),
            (["-q", "version", "--password", "123456"], b"1.0.2.0\n"),
            (["version", "--password", "123456"], b"Firmware version 1.0.2.0\n"),
            (["-q", "scan"], LOCK_ID.encode() + b"\n"),
            (["scan"], b"Lock " + LOCK_ID.encode() + b" (0x0123456789ABCDEF), new, "
                       b"signal 64\n"),
            (["lock", "--password", "123456"], b""),
            (["--trace", "-q", "call", "4", "2"], None),  # 16 words, checked below
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, OK, p.stderr)
                if expected is None:
                    self.assertEqual(len(p.stdout.split()), 16, p.stdout)
                else:
                    self.assertEqual(p.stdout, expected)

    def test_json_is_one_document_with_the_data_as_hex(self):
        data = bytes(range(100, 156))
        self.run_tool("custom-data", "write", "-", stdin=data)
        for args in (["custom-data", "read", "-o", "-"], ["custom-data", "read"]):
            with self.subTest(args=args):
                out = self.run_json(*args)
                self.assertEqual(bytes.fromhex(out["values"]["data"]), data)


class Passwords(ToolCase):
    """New passwords must fit the lock; passwords need not appear on the command line."""

    def test_a_new_password_must_fit_the_lock(self):
        cases = [
            ("", USAGE, "the new password is empty"),
            ("12345678901234567", USAGE, "at most 16 bytes"),
            ("пароль12345", USAGE, "is 17 bytes long"),  # 11 characters, 17 bytes in UTF-8
            ("1234567890123456", OK, None),
            ("ключ1234", OK, None),  # 12 bytes
        ]
        for password, expect, message in cases:
            with self.subTest(password=password):
                self.run_tool("sim", "reset")
                p = self.run_tool("set-key", "--password", password, "--secret", "supervisor")
                self.assertEqual(p.returncode, expect, p.stderr)
                if message:
                    self.assertIn(message, p.stderr.decode())
                    self.assertNotIn(b"trace", p.stderr)
                else:
                    self.run_json("unlock", "--password", password)
        # Before, a longer password was cut silently: one with the same first 16 bytes opened.
        self.run_json("lock", "--password", "ключ1234")
        p = self.run_tool("unlock", "--password", "ключ1234" + "x" * 5)
        self.assertEqual(p.returncode, REFUSED)

    def test_a_long_password_for_an_existing_key_gets_a_warning(self):
        for command, expect in ((["unlock"], REFUSED), (["call", "4"], OK)):
            with self.subTest(command=command):
                p = self.run_tool(*command, "--password", "123456" + "0" * 11)
                self.assertEqual(p.returncode, expect)
                self.assertIn("only its first 16 bytes count", p.stderr.decode())
                p = self.run_tool(*command, "--password", "123456")
                self.assertNotIn("warning", p.stderr.decode())

    def test_password_from_stdin(self):
        cases = [(b"123456\n", OK), (b"123456\r\n", OK), (b"123456", OK), (b"654321\n", REFUSED)]
        for typed, expect in cases:
            with self.subTest(typed=typed):
                p = self.run_tool("unlock", "--password-stdin", stdin=typed)
                self.assertEqual(p.returncode, expect, p.stderr)
        p = self.run_tool("set-key", "--password-stdin", "--secret", "supervisor", stdin=b"\n")
        self.assertEqual(p.returncode, USAGE)

    def test_the_tool_asks_on_a_terminal_without_echo(self):
        self.run_tool("sim", "reset", "--password", "typed-pw")
        code, out = Presentation.run_on_terminal(self, "unlock", typed=b"typed-pw\n")
        self.assertEqual(code, OK, out)
        self.assertIn("Password: ", out)
        self.assertNotIn("typed-pw", out, "what was typed is not echoed")
        self.assertFalse(self.sim_state()["locked"])

    def test_ctrl_c_at_the_prompt_gives_the_terminal_its_echo_back(self):
        master, terminal = os.openpty()
        try:
            proc = subprocess.Popen([TAVRIX, "--state", self.state, "unlock"], env=self.env,
                                    stdin=terminal, stdout=terminal, stderr=terminal)
            out = b""
            while b"Password: " not in out:
                ready, _, _ = select.select([master], [], [], 30)
                self.assertTrue(ready, out)
                out += os.read(master, 1024)
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=30), -signal.SIGINT)
            self.assertTrue(termios.tcgetattr(terminal)[3] & termios.ECHO)
        finally:
            os.close(master)
            os.close(terminal)


class StateFile(ToolCase):
    """The simulated lock's file: overlapping runs, its mode, owner and symlinks, failures."""

    def log_length(self):
        return len(self.sim_state()["log"])

    def test_overlapping_runs_take_turns(self):
        # Each run loads, changes and saves the file; without turns one run undoes another's
        # log entry (or leaves a damaged file).
        runs = [subprocess.Popen([TAVRIX, "--state", self.state, "--sim-latency", "2",
                                  "unlock" if i % 2 else "lock", "--password", "123456"],
                                 env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for i in range(4)]
        for run in runs:
            _, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, OK, err)
        self.assertEqual(self.log_length(), 4)

    def test_mode_and_symlink_are_kept(self):
        self.run_json("lock", "--password", "123456")
        os.chmod(self.state, 0o600)
        self.run_json("unlock", "--password", "123456")
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600)

        target = os.path.join(self.dir, "elsewhere.json")
        os.rename(self.state, target)
        os.symlink("elsewhere.json", self.state)
        self.run_json("lock", "--password", "123456")
        self.assertTrue(os.path.islink(self.state), "the link stays a link")
        with open(target) as f:
            self.assertTrue(json.load(f)["locked"], "the change reached the link's target")
        self.assertEqual(sorted(os.listdir(self.dir)), ["elsewhere.json", "lock.json", "xdg"]
                         if os.path.exists(self.env["XDG_STATE_HOME"])
                         else ["elsewhere.json", "lock.json"], "no temporary file left")

    def test_a_folder_is_called_a_folder(self):
        for args in (["scan"], ["sim", "show"], ["unlock", "--password", "123456"]):
            with self.subTest(args=args):
                p = self.run_tool("--state", self.dir, *args, state=False)
                self.assertEqual(p.returncode, USAGE)
                self.assertEqual(p.stderr.decode(), f"tavrix: state file {self.dir} is a folder; "
                                                    "give a file's name to --state\n")

    def test_a_new_file_is_private(self):
        self.run_json("unlock", "--password", "123456")
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the file to another user")
    def test_owner_is_kept(self):
        self.run_json("lock", "--password", "123456")
        os.chown(self.state, 65534, 65534)
        self.run_json("unlock", "--password", "123456")
        st = os.stat(self.state)
        self.assertEqual((st.st_uid, st.st_gid), (65534, 65534))

        # Another user who may write the file and its folder still cannot take it over.
        os.chown(self.state, 0, 0)
        os.chmod(self.state, 0o666)
        os.chmod(self.dir, 0o777)
        p = self.run_tool("lock", "--password", "123456", user=65534)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("without changing its owner", p.stderr.decode())
        self.assertEqual(os.stat(self.state).st_uid, 0)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith(".")), [],
                         "no temporary file left")

    def test_a_failed_save_names_the_file_and_the_reason_and_still_reports_the_run(self):
        self.run_json("lock", "--password", "123456")
        os.chmod(self.dir, 0o555)
        os.chmod(self.state, 0o644)
        try:
            # Root writes anywhere: the run goes to an ordinary user then.
            user = 65534 if os.geteuid() == 0 else None
            p = self.run_tool("unlock", "--password", "123456", user=user)
        finally:
            os.chmod(self.dir, 0o755)
        self.assertEqual(p.returncode, 1, p.stderr)
        err = p.stderr.decode()
        self.assertIn("Unlocked.", err)
        self.assertIn("now unlocked", err)
        self.assertIn(self.state, err)
        self.assertIn("Permission denied", err)
        with open(self.state) as f:
            self.assertTrue(json.load(f)["locked"], "the old file stays whole")


class Interrupt(ToolCase):
    """Ctrl-C ends the run properly and leaves a whole state file."""

    def test_ctrl_c_during_a_run(self):
        self.run_json("lock", "--password", "123456")  # a state file to keep whole
        proc = subprocess.Popen([TAVRIX, "--state", self.state, "--sim-latency", "20", "unlock",
                                 "--password", "123456"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Wait until the run is under way (the lock was found), then interrupt it.
        first = proc.stderr.readline()
        while b"Lock " not in first:
            first = proc.stderr.readline()
            self.assertTrue(first, "the run never found the lock")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, INTERRUPTED, err)
        self.assertIn(b"Run finished", err, "the run reached its end")
        self.assertIn(b"interrupted", err)
        with open(self.state) as f:
            json.load(f)  # whole
        self.assertEqual(self.run_tool("sim", "show").returncode, OK)


if __name__ == "__main__":
    unittest.main()
