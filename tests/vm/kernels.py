"""The kernels the VM suite boots (kernels.table) and the guest's userland
(busybox, MAKEDEV), fetched once into the cache through Debian's packages."""

import functools
import os

import archive
import tables

KERNELS = tables.read_kernels()


def ensure_guest_lists():
    """The machine's own package lists of every guest architecture."""
    archive.ensure_lists({k["arch"] for k in KERNELS.values()})


def fetch_kernel(name, refresh=False):
    """Returns the folder holding vmlinuz, floppy.ko, the FAT modules and
    release for kernel NAME."""
    return archive.fetch_kernel(KERNELS[name]["suite"], KERNELS[name]["package"], refresh)


def kernel_release(name):
    with open(os.path.join(fetch_kernel(name), "release")) as f:
        return f.read().strip()


@functools.lru_cache(maxsize=None)
def fetch_userland(arch):
    """Returns the folder holding busybox for ARCH, from the machine's own
    suite, and Debian's MAKEDEV. Its name says where each came from, so that
    a folder made from other suites is never taken for it."""
    suite = archive.machine_suite()
    folder = os.path.join(archive.CACHE, f"userland-{arch}-busybox-{suite}-makedev-{archive.MAKEDEV_SUITE}")
    if not os.path.exists(os.path.join(folder, "ready")):
        ensure_guest_lists()
    return archive.fetch_files(folder, [(f"busybox-static:{arch}", suite), ("makedev", archive.MAKEDEV_SUITE)],
                               dict(archive.BUSYBOX, **archive.MAKEDEV))
