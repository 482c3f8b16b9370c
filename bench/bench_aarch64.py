"""Instructions executed by each hot loop on 64-bit Arm, per unit of work, on the portable row and on
the Advanced SIMD row, counted under qemu's user-mode emulator (make bench-aarch64).

This machine cannot time an Arm core, but it can count what one would execute. Debian's qemu ships
no plugins, so the count comes from its logs: with `-d in_asm,exec,nochain` it writes each block of
guest code as it translates it (one line per instruction) and a line each time a block runs
(chaining off, so that no run goes unlogged); the instructions executed are the sum, over the runs,
of the size of the block run. The driver, vse_insn_count (bench/insn_count.cpp, cross-built in
build/aarch64), runs one loop on one row; the count of one run of the loop is the difference of two
processes that run it once and 1 + R times, divided by R, so that the preparation, the loader and
the process's start and end drop out. Counts are exact and the same on every run; what they leave
out is how fast a core runs them.

For that, a static model: the block of each row that runs the most of the loop's instructions (its
inner loop) goes to llvm-mca 19 (Debian's llvm-19) for the Neoverse N1 and V1,
the nearest models to the cores this module ships for. Its prediction, for a loop of fused
multiply-adds, is the share of the core's FMA peak (N1: two 128-bit pipes, 8 per cycle; V1: four,
16), else the instructions per cycle, portable row → Advanced SIMD row; it leaves out the memory
and the branch that closes the loop.

    bench_aarch64.py [BUILD_DIR]      (default build/aarch64)
"""

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

from benchlib import ROOT, table

QEMU = ["qemu-aarch64-static", "-L", "/"]
EXTRA_RUNS = 2

# (loop, what one unit is, the target: ("per", bound) at most bound instructions per
# unit on the vector row, ("ratio", bound) at least bound times fewer than the portable row)
LOOPS = [
    ("search", "FMA", ("per", 0.6)),
    ("exact", "FMA (widening included)", ("per", 0.6)),
    ("approx", "FMA", ("per", 0.6)),
    ("widen", "value", ("ratio", 8.0)),
    ("narrow", "value", None),
    ("rroq158", "word x plane x token pair", ("ratio", 4.0)),
    ("rroq4_riem", "FMA", ("per", 1.0)),
]
ROWS = ["scalar", "neon"]
LLVM_MCA = shutil.which("llvm-mca-19") or shutil.which("llvm-mca")
# Fused multiply-adds per cycle at most: two 128-bit vector pipes on the N1, four on the V1.
MCA_CPUS = [("neoverse-n1", 8), ("neoverse-v1", 16)]


def count(driver, loop, row, reps):
    """Guest instructions of one process running `loop` `reps` times on `row`, and the units of
    work of one run, the instructions run in each block and the blocks' text. The log goes through
    a pipe: it runs to gigabytes for the portable rows."""
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "log")
        os.mkfifo(fifo)
        proc = subprocess.Popen(QEMU + ["-d", "in_asm,exec,nochain", "-D", fifo, driver, loop, row, str(reps)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out = {}
        reader = threading.Thread(target=lambda: out.update(stdout=proc.stdout.read(), stderr=proc.stderr.read()))
        reader.start()
        sizes = {}  # block address -> instructions, the latest translation
        texts = {}
        run = collections.Counter()
        with open(fifo, "rb") as log:
            block = None
            for line in log:
                c = line[:1]
                if c == b"T":  # "Trace 0: host [tb/pc/cs_base/flags] symbol"
                    if line.startswith(b"Trace "):
                        pc = int(line.split(b"/", 2)[1], 16)
                        run[pc] += sizes[pc]
                elif c == b"0":  # "0x<pc>:  <word>  <instruction>"
                    if block is None:
                        block = int(line.split(b":", 1)[0], 16)
                        sizes[block] = 0
                        texts[block] = []
                    sizes[block] += 1
                    texts[block].append(line)
                elif c == b"I":  # "IN: symbol": a new block follows
                    block = None
        proc.wait()
        reader.join()
        if proc.returncode != 0:
            raise SystemExit(f"vse_insn_count {loop} {row} {reps} failed: {out['stderr']}")
        fields = dict(line.split(" ", 1) for line in out["stdout"].splitlines())
        return run, texts, int(fields["units"]), fields["checksum"]


def per_unit(driver, loop, row):
    """Instructions per unit of work, the checksum of the results, and the instructions of the
    block that runs the most of the loop's."""
    once, _, units, checksum = count(driver, loop, row, 1)
    more, texts, _, _ = count(driver, loop, row, 1 + EXTRA_RUNS)
    more.subtract(once)
    hot = max(more, key=more.get)
    return more.total() / EXTRA_RUNS / units, checksum, [t.decode() for t in texts[hot]]


def mca(block):
    """llvm-mca's prediction for a loop of `block` (qemu's disassembly), on each model of
    MCA_CPUS: the share of the FMA peak when the block holds fused multiply-adds, else the
    instructions per cycle."""
    if LLVM_MCA is None:
        return ["no llvm-mca"] * len(MCA_CPUS)
    insns = [re.sub(r"^0x[0-9a-f]+:\s+[0-9a-f]{8}\s+", "", line).strip() for line in block]
    # The branches go (their targets are qemu's addresses): the model runs the block as a loop.
    insns = [i for i in insns if not re.match(r"(b|b\.\w+|bl|cbn?z|tbn?z|ret)(\s|$)", i)]
    fmas = sum(4 if re.match(r"fmla\s+v\d+\.4s", i) else 1 if re.match(r"fn?madd\s+s", i) else 0 for i in insns)
    out = []
    for cpu, peak in MCA_CPUS:
        r = subprocess.run([LLVM_MCA, "-mtriple=aarch64", f"-mcpu={cpu}", "-iterations=200"],
                           input="\n".join(insns) + "\n", capture_output=True, text=True)
        stats = dict(re.findall(r"^(Iterations|Total Cycles|IPC):\s+([\d.]+)", r.stdout, re.M))
        if r.returncode != 0 or len(stats) != 3:
            out.append("not modelled")
        elif fmas:
            cycles = float(stats["Total Cycles"]) / float(stats["Iterations"])
            out.append(f"{100 * fmas / cycles / peak:.0f} %")
        else:
            out.append(f"IPC {float(stats['IPC']):.2f}")
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "aarch64")
    driver = os.path.join(build, "vse_insn_count")
    if not os.path.exists(driver):
        raise SystemExit(f"{driver} not found: make bench-aarch64 builds it")
    jobs = [(loop, row) for loop, _, _ in LOOPS for row in ROWS]
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = dict(zip(jobs, pool.map(lambda j: per_unit(driver, *j), jobs)))
    rows = []
    for loop, unit, target in LOOPS:
        portable, sum_p, hot_p = results[(loop, "scalar")]
        neon, sum_n, hot = results[(loop, "neon")]
        ratio = portable / neon
        if target is None:
            goal = ""
        elif target[0] == "per":
            goal = f"≤ {target[1]:g} / unit: {'met' if neon <= target[1] else 'missed'}"
        else:
            goal = f"≥ {target[1]:g}×: {'met' if ratio >= target[1] else 'missed'}"
        # The two rows score the same inputs and must give the same bits.
        same = "yes" if sum_p == sum_n else "NO"
        rows.append([loop, unit, f"{portable:.2f}", f"{neon:.3f}", f"{ratio:.1f}×", goal, same] + [f"{a} → {b}" for a, b in zip(mca(hot_p), mca(hot))])
    print("## Guest instructions per unit of work on aarch64 (qemu-aarch64-static, "
          f"{EXTRA_RUNS} runs counted by difference)\n")
    table(["loop", "unit", "portable", "Advanced SIMD", "ratio", "target", "same bits"]
          + [f"{cpu} model: % of FMA peak, or IPC" for cpu, _ in MCA_CPUS], rows)


if __name__ == "__main__":
    main()
