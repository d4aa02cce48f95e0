#!/usr/bin/env python3
"""Runs floppyfmt on the real Linux floppy driver, in virtual machines.

Boots Debian's own kernels with the kernel's floppy driver and emulated
floppy drives, runs the static builds of floppyfmt inside, and judges each
run against its scenario (scenarios/, and the rows of
packaging/formats.table): the exact standard output, standard error and
status, the disk images from the host, and in QEMU the floppy controller's
own record of the commands the driver sent. README.md beside this file tells how the rig works.

  vmtest.py run --static DIR --i386-static DIR   the whole suite
  vmtest.py demo [--qemu] --i386-static DIR      the README's main job
  vmtest.py fetch [--refresh]                    only fetch the kernels and make the real systems' roots
"""

import argparse
import os
import sys

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))  # bootimage
import boots  # noqa: E402
import cases  # noqa: E402
import demo  # noqa: E402
import kernels  # noqa: E402
import suite  # noqa: E402
import system  # noqa: E402
import tables  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--static", required=True, help="build folder of the static preset")
    run.add_argument("--i386-static", required=True, help="build folder of the i386-static preset")
    run.add_argument("--only", help="run only scenarios whose name matches this regular expression")
    run.add_argument("--kernels", help="run only on these kernels (comma-separated patterns, e.g. 'sid-*')")
    run.add_argument("--jobs", type=int,
                     help=f"boots side by side (default: {boots.BOOTS_PER_CORE} for each core it may run on, "
                     "shared with every other run of the rig on this machine)")
    run.add_argument("--give-way", action="store_true",
                     help="start a boot only while no other run of the rig waits to start one")
    run.add_argument("--keep", action="store_true", help="keep the boots' files")
    run.add_argument("--summary", help="also write the per-kernel totals to this file")
    demo_command = sub.add_parser("demo")
    demo_command.add_argument("--i386-static", required=True)
    demo_command.add_argument("--qemu", action="store_true", help="boot QEMU instead of Bochs")
    fetch = sub.add_parser("fetch")
    fetch.add_argument("--refresh", action="store_true",
                       help="look up the suites' current kernels again, in freshly read package lists")
    args = parser.parse_args()
    if args.command == "fetch":
        for kernel, k in kernels.KERNELS.items():
            folder = kernels.fetch_kernel(kernel, args.refresh)
            print(f"{kernel}: {kernels.kernel_release(kernel)} in {folder}", flush=True)
            kernels.fetch_userland(k["arch"])
        # The real systems' roots, for the kernels their scenarios run on.
        chosen = cases.select_cases([s for s in tables.all_scenarios(kernels.KERNELS) if "system" in s[1]],
                                    kernels.KERNELS)
        for kernel in sorted({c.kernel for c in chosen}):
            print(f"{kernel}: the real system's root in {system.root_image(kernel)}", flush=True)
        return 0
    if args.command == "demo":
        return demo.run(args.i386_static, args.qemu)
    builds = {"static": os.path.abspath(args.static), "i386-static": os.path.abspath(args.i386_static)}
    return suite.run_suite(builds, args.only, args.kernels, args.jobs, args.keep, args.summary, args.give_way)


if __name__ == "__main__":
    sys.exit(main())
