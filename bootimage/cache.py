"""The rescue media's cache, ~/.cache/floppyfmt-rescue: Debian 12's i386
packages and sources that the media take, through an apt of their own
(every machine takes the same versions, whatever its own apt reads), and
what the media's build makes from them, each in a folder made once."""

import functools
import os
import re

from bootimage import debian

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "floppyfmt-rescue")
SUITE, ARCH = "bookworm", "i386"
APT = os.path.join(CACHE, "apt")
# One apt-get at a time in the cache.
APT_LOCK = os.path.join(CACHE, ".apt-lock")
# To read the media's lists again.
REFRESH = f"remove {APT} and make the media again"


def lock(name):
    """The cache's lock NAME, held by `with`: one holder at a time, the others wait."""
    return debian.locked(os.path.join(CACHE, f".{name}-lock"))


@functools.lru_cache(maxsize=None)
def apt():
    """Options for apt-get and apt-cache that read only SUITE's main
    packages of ARCH and its sources, from the machine's archive, with
    lists of their own under the cache."""
    lines = "".join(f"{kind} [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {debian.machine_archive()} "
                    f"{SUITE} main\n" for kind in ("deb", "deb-src"))
    # A package status of its own, empty: a package the machine has
    # installed (Debian 13's newer isolinux) is then no candidate, which
    # none of these lists would offer for download.
    status = os.path.join(APT, "status")
    options = debian.own_apt(APT, lines, ["-o", f"Dir::State::status={status}", "-o", f"APT::Architecture={ARCH}",
                                          "-o", f"APT::Architectures::={ARCH}"])
    if not os.path.exists(status):
        open(status, "w").close()
    names = os.listdir(os.path.join(APT, "lists"))
    if not any(re.fullmatch(rf".*_dists_{SUITE}_main_source_Sources(\..*)?", f) for f in names) or \
            ARCH not in debian.package_lists(os.path.join(APT, "lists"), SUITE).values():
        debian.log(f"reading the package and source lists of {SUITE} into {APT}")
        if not debian.update(options, APT_LOCK):
            raise SystemExit(f"apt-get update failed for {os.path.join(APT, 'sources.list')}; "
                             f"once the archive answers: {REFRESH}")
    return options


def fetch(name, packages, wanted):
    """The cache's folder NAME holding the files WANTED (name: the pattern
    of the package member that gives it) of SUITE's PACKAGES, fetched once."""
    return debian.fetch_files(os.path.join(CACHE, name),
                              [(p, apt(), f"apt-get download {p} failed through the lists in {APT}: {REFRESH}")
                               for p in packages], wanted, APT_LOCK, "".join(f"{p} {SUITE}\n" for p in packages))


@functools.lru_cache(maxsize=None)
def makedev():
    """The path of Debian's MAKEDEV."""
    return os.path.join(fetch("makedev", ["makedev"], {"MAKEDEV": "./sbin/MAKEDEV"}), "MAKEDEV")
