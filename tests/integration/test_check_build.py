"""scripts/check-build fails on each regression it is there to catch.

Each case compiles and links a two-object stand-in of the program (the library's object and the
program's own) with the compile_commands.json CMake would write, and a stand-in source folder, then
runs the check on them: the hardened build passes; a missing or undone flag, an unhardened link, a
glibc function newer than 2.28, and a libcurl function or option newer than 7.61 each fail it with
a message that names the cause.
"""

import json
import os
import subprocess
import tempfile
import unittest

from sandbox import REPO_ROOT

CHECK = os.path.join(REPO_ROOT, "scripts", "check-build")

HARDENED = ["-O2", "-fPIE", "-fstack-protector-strong", "-Wformat", "-Werror=format-security",
            "-fstack-clash-protection", "-fcf-protection", "-D_FORTIFY_SOURCE=2"]
LINK = ["-pie", "-Wl,-z,relro", "-Wl,-z,now"]

# The library's object: looks libcurl up as the program does.
LIBRARY = r'''
#include <dlfcn.h>
#include <cstring>
void* Load(char* out, const char* in) {
  std::strcpy(out, in);
  void* lib = dlopen("libcurl.so.4", RTLD_NOW);
  return lib == nullptr ? nullptr : dlsym(lib, "curl_easy_init");
}
'''
MAIN = "int main() { return 0; }\n"
# A source of the stand-in checkout that uses libcurl's names as the program does.
SOURCE = "#include <curl/curl.h>\nlong Restrict() { return CURLPROTO_HTTP | CURLPROTO_HTTPS; }\n"


def check_build(compile_flags=HARDENED, link_flags=LINK, library=LIBRARY, source=SOURCE) \
        -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as top:
        build = os.path.join(top, "build")
        os.makedirs(os.path.join(top, "src"))
        with open(os.path.join(top, "src", "transport.cc"), "w") as f:
            f.write(source)
        entries, objects = [], []
        for target, name, code in (("zavik", "library.cc", library), ("zavik-pkg-watcher", "main.cc", MAIN)):
            path = os.path.join(top, name)
            with open(path, "w") as f:
                f.write(code)
            obj = f"CMakeFiles/{target}.dir/{name}.o"
            os.makedirs(os.path.join(build, os.path.dirname(obj)), exist_ok=True)
            argv = ["c++", "-std=c++23", *compile_flags, "-o", obj, "-c", path]
            subprocess.run(argv, cwd=build, check=True)
            entries.append({"directory": build, "command": " ".join(argv), "file": path})
            objects.append(obj)
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(entries, f)
        subprocess.run(["c++", *link_flags, "-o", "zavik-pkg-watcher", *objects], cwd=build, check=True)
        return subprocess.run([CHECK, "--sources", top, build], capture_output=True, text=True, timeout=120)


class CheckBuildTest(unittest.TestCase):
    def test_the_hardened_build_passes(self):
        r = check_build()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("FAIL", r.stdout)

    def test_each_regression_fails_with_its_cause(self):
        without = lambda flag: [f for f in HARDENED if f != flag]  # noqa: E731
        cases = [
            ("stack protector weakened", dict(compile_flags=HARDENED + ["-fstack-protector"]),
             "library.cc.o compiled without -fstack-protector-strong"),
            ("fortification undone", dict(compile_flags=HARDENED + ["-U_FORTIFY_SOURCE"]),
             "without -D_FORTIFY_SOURCE=2"),
            ("not optimised", dict(compile_flags=HARDENED + ["-O0", "-Wno-cpp"]), "optimisation"),
            ("format security", dict(compile_flags=without("-Werror=format-security")),
             "without -Werror=format-security"),
            ("stack clash", dict(compile_flags=HARDENED + ["-fno-stack-clash-protection"]),
             "without -fstack-clash-protection"),
            ("control flow", dict(compile_flags=HARDENED + ["-fcf-protection=none"]), "without -fcf-protection"),
            ("no PIE", dict(compile_flags=HARDENED + ["-fno-PIE"], link_flags=["-no-pie", *LINK[1:]]),
             "zavik-pkg-watcher: not PIE"),
            ("lazy binding", dict(link_flags=["-pie", "-Wl,-z,relro", "-Wl,-z,lazy"]), "not BIND_NOW"),
            ("no RELRO", dict(link_flags=["-pie", "-Wl,-z,norelro", "-Wl,-z,now"]), "not GNU_RELRO"),
            ("glibc 2.34", dict(library=LIBRARY.replace("std::strcpy(out, in);",
                                                        "std::strcpy(out, in); closefrom(3);")
                                .replace("#include <dlfcn.h>", "#include <dlfcn.h>\n#include <unistd.h>")),
             "closefrom needs glibc 2.34"),
            ("libcurl function of 7.83", dict(library=LIBRARY.replace('"curl_easy_init"', '"curl_easy_header"')),
             "curl_easy_header needs libcurl 7.83"),
            ("libcurl option of 7.62", dict(source=SOURCE + "CURLoption doh = CURLOPT_DOH_URL;\n"),
             "CURLOPT_DOH_URL is newer than libcurl 7.61.0"),
            ("libcurl information of 7.66", dict(source=SOURCE + "CURLINFO retry = CURLINFO_RETRY_AFTER;\n"),
             "CURLINFO_RETRY_AFTER is newer than libcurl 7.61.0"),
            ("libcurl error of 7.66", dict(source=SOURCE + "CURLcode auth = CURLE_AUTH_ERROR;\n"),
             "CURLE_AUTH_ERROR is newer than libcurl 7.61.0"),
            ("guarded option outside its guard", dict(source=SOURCE + "CURLoption p = CURLOPT_PROTOCOLS_STR;\n"),
             "CURLOPT_PROTOCOLS_STR is newer than libcurl 7.61.0; only src/platform/sentry/curl_protocols.cc"),
            ("libcurl name the check does not know", dict(source=SOURCE + "int m = CURLMOPT_PIPELINING;\n"),
             "CURLMOPT_PIPELINING is unknown to scripts/check-build"),
        ]
        for name, build, message in cases:
            with self.subTest(name):
                r = check_build(**build)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(message, r.stdout)

    def test_names_in_comments_and_strings_are_not_uses(self):
        r = check_build(source=SOURCE + '// CURLOPT_DOH_URL came later\nconst char* s = "CURLE_AUTH_ERROR";\n')
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
