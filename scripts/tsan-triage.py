#!/usr/bin/env python3
"""Sorts ThreadSanitizer reports into ours and gRPC's own (scripts/tsan).

gRPC comes from the system, uninstrumented, and its header-only parts are
kept uninstrumented as well (scripts/tsan-ignorelist.txt); but the standard
library templates those headers call are instrumented, and the sanitizer
sees their accesses without the ordering libgrpc makes between them. Such a
report is about gRPC's internal state, not ours.

Each access of a report is attributed to the innermost frame of its stack
that is not standard-library, protobuf-runtime or generated message code (a
message's code does what its caller asks): our code (anything else under this
repository), gRPC's (its headers or its libraries, with the Abseil it runs on,
also when scripts/tsan-deps built them), or unknown. A report is ours when any
of its accesses is ours or unknown; only reports whose every access is gRPC's
are counted as gRPC's own. Reports of other kinds (deadlocks, misuse of mutexes, leaks of
threads) are always ours.

Usage: tsan-triage.py REPO_ROOT LOG_FILE... ; exit status 1 when any report
is ours (each is printed whole), 0 otherwise.
"""

import re
import sys

LIBRARY_PREFIXES = ("/usr/include/c++/", "/usr/lib/gcc/", "/usr/include/google/protobuf/", "/usr/lib/llvm-")
GRPC_PREFIXES = ("/usr/include/grpc", "/usr/include/grpcpp", "/usr/include/grpc++")
FRAME = re.compile(r"^\s+#\d+ (.*?) (\S+?)(?::\d+(?::\d+)?)? \((\S+)\+0x[0-9a-f]+\)")
STACK_HEAD = re.compile(r"^  (Read|Write|Atomic read|Atomic write|Previous read|Previous write|Previous atomic read|"
                        r"Previous atomic write|Mutex|Thread|Location)\b")


def generated(path):
    """Message code that protoc wrote for us: it does what its caller asks."""
    return "/generated/" in path and (".pb.cc" in path or ".pb.h" in path)


def owner(frames, repo):
    for function, path, module in frames:
        if path.startswith(LIBRARY_PREFIXES) or generated(path):
            continue
        if path.startswith(repo + "build/tsan-deps/"):
            return "grpc"
        if path.startswith(repo):
            return "ours"
        if path.startswith(GRPC_PREFIXES) or any(lib in module for lib in ("libgrpc", "libgpr", "libabsl")):
            return "grpc"
        if path == "<null>" and ("libstdc++" in module or "libprotobuf" in module):
            continue
        return "unknown"
    return "unknown"


def accesses(report):
    """The frames of each access stack of a data-race report."""
    stacks, current = [], None
    for line in report.splitlines():
        if re.match(r"^  (Read|Write|Atomic|Previous)", line):
            current = []
            stacks.append(current)
        elif STACK_HEAD.match(line) or not line.startswith("    "):
            current = None
        elif current is not None:
            m = FRAME.match(line)
            if m:
                current.append(m.groups())
    return stacks


def main(argv):
    repo = argv[1].rstrip("/") + "/"
    ours, grpc = [], 0
    for name in argv[2:]:
        text = open(name, encoding="utf-8", errors="replace").read()
        for chunk in text.split("WARNING: ThreadSanitizer: ")[1:]:
            report = "WARNING: ThreadSanitizer: " + chunk.split("\n==================")[0]
            if not chunk.startswith("data race"):
                ours.append(report)
                continue
            owners = {owner(stack, repo) for stack in accesses(report)}
            if owners <= {"grpc"}:
                grpc += 1
            else:
                ours.append(report)
    for report in ours:
        print(report, end="\n\n")
    print(f"tsan-triage: {len(ours)} report(s) involving our code; {grpc} inside gRPC alone")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
