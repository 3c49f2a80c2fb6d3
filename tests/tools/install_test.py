"""The kit as users get it: `cmake --install` into a scratch prefix, the README's examples run
with the installed tool, the README's C build line and the complete C example built against the
installed tree, and the two Debian packages CPack makes.

Usage: install_test.py [unittest arguments]; BUILD_DIR names the build tree, SOURCE_DIR the
sources, CC the C compiler and SANITIZE the build's sanitizers, all through the environment.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("BUILD_DIR", "build")
SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CC = os.environ.get("CC", "cc")


def run(argv, **kwargs):
    p = subprocess.run(argv, capture_output=True, timeout=300, **kwargs)
    if p.returncode != 0:
        raise AssertionError(f"{argv} failed ({p.returncode}):\n{p.stdout.decode()}\n"
                             f"{p.stderr.decode()}")
    return p.stdout.decode()


def readme():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        return f.read()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavrix-install-")
        self.env = dict(os.environ)
        for name in ("TAVRIX_PASSWORD", "TAVRIX_SECRET", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH"):
            self.env.pop(name, None)
        self.env["HOME"] = self.dir
        self.env["XDG_STATE_HOME"] = os.path.join(self.dir, "state")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Install(Scratch):
    def install(self, prefix):
        run(["cmake", "--install", BUILD, "--prefix", prefix])

    def test_install_holds_the_tool_its_manual_completion_and_every_library(self):
        prefix = os.path.join(self.dir, "prefix")
        self.install(prefix)
        for path in ("bin/tavrix", "share/man/man1/tavrix.1",
                     "share/bash-completion/completions/tavrix", "include/tavrix.h",
                     "include/tavrix/readers/libnfc/libnfc_reader.h", "lib/libtavrix.so.0",
                     "lib/libtavrix_kit.a", "lib/libtavrix_libnfc.a", "lib/pkgconfig/tavrix.pc",
                     "lib/cmake/tavrix/tavrixConfig.cmake"):
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(prefix, path)))
        with open(os.path.join(prefix, "share/man/man1/tavrix.1")) as f:
            manual = f.read()
        self.assertIn(".TH TAVRIX", manual)
        self.assertIn("password-stdin", manual.replace("\\-", "-"))
        # The completion offers the commands and each command's options.
        script = (f"source {prefix}/share/bash-completion/completions/tavrix; "
                  "COMP_WORDS=(tavrix $WORDS); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                  "_tavrix; echo ${COMPREPLY[@]}")
        for words, expected in (("unl", "unlock"), ("custom-data r", "read"),
                                ("unlock --pass", "--password --password-stdin")):
            with self.subTest(words=words):
                out = run(["bash", "-c", script], env=dict(self.env, WORDS=words))
                self.assertEqual(out.split(), expected.split())

    def test_readme_examples_work_with_the_installed_tool(self):
        prefix = os.path.join(self.dir, "prefix")
        self.install(prefix)
        env = dict(self.env, PATH=os.path.join(prefix, "bin") + os.pathsep + self.env["PATH"])
        section = readme().split("## Using the command-line tool")[1]
        block = section.split("```console\n")[1].split("```")[0]
        # Each "$ command" and the lines it shows. Bars are drawn on a terminal only, and times
        # differ from run to run.
        steps = []
        for line in block.splitlines():
            if line.startswith("$ "):
                steps.append((line[2:], []))
            elif "[#" not in line:
                steps[-1][1].append(line)
        when = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC")
        last = 0
        for command, shown in steps:
            with self.subTest(command=command):
                if command == "echo $?":
                    self.assertEqual(shown, [str(last)])
                    continue
                p = subprocess.run(["bash", "-c", command], env=env, cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=60)
                last = p.returncode
                out = when.sub("TIME", p.stdout.decode())
                for line in shown:
                    self.assertIn(when.sub("TIME", line) + "\n", out)

    @unittest.skipIf(os.environ.get("SANITIZE"), "an instrumented library needs the "
                     "sanitizer's flags, which the README's line does not have")
    def test_c_example_builds_with_the_readme_line_and_runs_from_the_prefix(self):
        block = readme().split("## From C")[1].split("```sh\n")[1].split("```")[0]
        self.assertIn("pkg-config --cflags --libs tavrix", block)
        # As written, with the build tree and the example where this test finds them, and cc
        # being the suite's C compiler.
        script = block.replace("cmake --install build", f"cmake --install {BUILD}")
        script = script.replace("examples/", os.path.join(SOURCE, "examples") + "/")
        script = script.replace("cc -std", f"{CC} -std")
        out = run(["bash", "-ec", script], env=self.env, cwd=self.dir)
        self.assertIn("unlocked", out)
        self.assertTrue(os.path.exists(os.path.join(self.dir, ".local/bin/tavrix")))


class Packages(Scratch):
    def test_debian_packages_hold_their_parts_and_the_tool_runs_from_one(self):
        run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", self.dir])
        debs = {os.path.basename(p).split("_")[0]: p
                for p in glob.glob(os.path.join(self.dir, "*.deb"))}
        self.assertEqual(sorted(debs), ["tavrix", "tavrix-dev"])

        def contents(deb):
            """The files and links of a package (a link's line ends in "-> target")."""
            names = {line.split(" -> ")[0].split()[-1].lstrip(".")
                     for line in run(["dpkg-deb", "-c", deb]).splitlines()}
            return {n for n in names if not n.endswith("/")}

        tool, dev = contents(debs["tavrix"]), contents(debs["tavrix-dev"])
        for path in ("/usr/bin/tavrix", "/usr/share/man/man1/tavrix.1",
                     "/usr/share/bash-completion/completions/tavrix", "/usr/lib/libtavrix.so.0"):
            with self.subTest(path=path):
                self.assertIn(path, tool)
        for path in ("/usr/include/tavrix.h", "/usr/lib/libtavrix_kit.a", "/usr/lib/libtavrix.so",
                     "/usr/lib/libtavrix_libnfc.a", "/usr/lib/pkgconfig/tavrix.pc",
                     "/usr/lib/cmake/tavrix/tavrixConfig.cmake"):
            with self.subTest(path=path):
                self.assertIn(path, dev)
        self.assertFalse(tool & dev, "no file in both packages")
        self.assertIn("Depends: tavrix (=", run(["dpkg-deb", "-I", debs["tavrix-dev"]]))
        self.assertRegex(run(["dpkg-deb", "-f", debs["tavrix"], "Depends"]), r"libc6")

        root = os.path.join(self.dir, "root")
        run(["dpkg-deb", "-x", debs["tavrix"], root])
        tavrix = os.path.join(root, "usr/bin/tavrix")
        self.assertRegex(run([tavrix, "--version"]), r"^tavrix \d+\.\d+\.\d+")
        out = run([tavrix, "-q", "scan"], env=self.env, stdin=subprocess.DEVNULL)
        self.assertEqual(out, "81985529216486895\n")


if __name__ == "__main__":
    unittest.main()
