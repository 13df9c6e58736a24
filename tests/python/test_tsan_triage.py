"""The ThreadSanitizer report sorter of scripts/tsan: which reports fail the run."""

import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("tsan_triage", ROOT / "scripts" / "tsan-triage.py")
triage = importlib.util.module_from_spec(spec)
spec.loader.exec_module(triage)

REPO = "/repo"
STD = "    #{n} std::function<void (bool)>::operator()(bool) const /usr/include/c++/12/bits/std_function.h:589:6 (t+0x10)"
GRPC = "    #{n} grpc::internal::CallbackWithSuccessTag::Run(bool) /usr/include/grpcpp/support/callback_common.h:212:7 (t+0x20)"
LIBGRPC = "    #{n} <null> <null> (libgrpc++.so.1.51+0x897ba) (BuildId: 96)"
OURS = "    #{n} zetrel::Stream::OnCancel() /repo/src/peer_server/peer_service.cc:87:16 (t+0x30)"
PB = "    #{n} zetrel::v1::Chunk::~Chunk() /repo/build/tsan/src/protocol/generated/zetrel/v1/zetrel.pb.cc:5:3 (t+0x40)"
BUILT_GRPC = ("    #{n} grpc_core::Combiner::Run() /repo/build/tsan-deps/src/grpc-1.51.1/src/core/lib/iomgr/combiner.cc:9:1"
              " (libgrpc.so.29+0x10)")
ABSL = "    #{n} <null> <null> (libabsl_synchronization.so.20220623+0x30) (BuildId: 7)"
UNKNOWN = "    #{n} some_other_library_call /usr/include/other/lib.h:3:1 (t+0x50)"


def stack(*frames):
    return "\n".join(f.format(n=i) for i, f in enumerate(frames))


def report(kind, current, previous):
    return (f"==================\nWARNING: ThreadSanitizer: {kind} (pid=1)\n"
            f"  Write of size 8 at 0x1 by thread T8:\n{current}\n\n"
            f"  Previous read of size 8 at 0x1 by thread T14:\n{previous}\n\n"
            "  Location is heap block of size 8 at 0x1 allocated by thread T14:\n"
            f"{stack(OURS)}\n\nSUMMARY: ThreadSanitizer: {kind}\n==================\n")


@pytest.mark.parametrize(
    "name, text, ours",
    [
        ("both accesses made by gRPC through the standard library",
         report("data race", stack(STD, GRPC, LIBGRPC), stack(STD, STD, GRPC)), False),
        ("gRPC and Abseil built inside the repository by scripts/tsan-deps are still gRPC's",
         report("data race", stack(STD, BUILT_GRPC), stack(ABSL, BUILT_GRPC)), False),
        ("one access in our code", report("data race", stack(STD, GRPC), stack(OURS, LIBGRPC)), True),
        ("generated message code counts for its caller: gRPC",
         report("data race", stack(STD, PB, GRPC), stack(STD, GRPC)), False),
        ("generated message code counts for its caller: ours",
         report("data race", stack(PB, OURS), stack(PB, GRPC)), True),
        ("an access of unknown origin counts as ours", report("data race", stack(UNKNOWN, GRPC), stack(STD, GRPC)),
         True),
        ("a stack of library frames only is not gRPC's", report("data race", stack(STD), stack(STD, GRPC)), True),
        ("any other kind of report is ours", report("lock-order-inversion (potential deadlock)", stack(GRPC),
                                                     stack(GRPC)), True),
    ],
)
def test_a_report_fails_the_run_unless_gRPC_alone_made_both_accesses(tmp_path, capsys, name, text, ours):
    log = tmp_path / "tsan.1"
    log.write_text("test output\n" + text)
    status = triage.main(["tsan-triage.py", REPO, str(log)])
    out = capsys.readouterr().out
    assert status == (1 if ours else 0), name
    assert out.strip().splitlines()[-1] == (
        f"tsan-triage: {1 if ours else 0} report(s) involving our code; {0 if ours else 1} inside gRPC alone")
    if ours:
        assert "WARNING: ThreadSanitizer:" in out  # the report is shown whole


def test_no_logs_pass_and_every_report_of_every_log_is_counted(tmp_path, capsys):
    assert triage.main(["tsan-triage.py", REPO]) == 0
    grpc_only = report("data race", stack(STD, GRPC), stack(STD, GRPC))
    (tmp_path / "tsan.1").write_text(grpc_only * 2)
    (tmp_path / "tsan.2").write_text(grpc_only + report("data race", stack(OURS), stack(STD, GRPC)))
    capsys.readouterr()
    assert triage.main(["tsan-triage.py", REPO, str(tmp_path / "tsan.1"), str(tmp_path / "tsan.2")]) == 1
    assert capsys.readouterr().out.strip().splitlines()[-1] == (
        "tsan-triage: 1 report(s) involving our code; 3 inside gRPC alone")
