"""The real Debian systems the rig boots: a minimal Debian root of the boot
kernel's own suite made with mmdebstrap once per kernel, holding the
kernel's modules, kept in the cache as an ext4 image; the small initramfs
that mounts a copy of it and hands over to systemd with the rig's files for
the boot; and the packages under test, made with cpack as the README says
from a static build folder, holding the binary under test.

Where the machine cannot run the root's architecture (an amd64 root on an
i386 machine), nothing of the root runs on the host: debootstrap's first
stage unpacks it there, and a guest of its architecture, booted on the
image, runs the second stage and depmod (second_stage.py).

A real system boots twice on one copy of the image: the first boot installs
the package, the second finds what the first left."""

import functools
import io
import lzma
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

import archive
import initramfs
import kernels
import limits
import second_stage
from bootimage import debian
from bootimage import initramfs as bootimage_initramfs

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "guest", "system")
GUEST_COMMON = os.path.join(HERE, "guest")
README_BLOCK = os.path.join(HERE, "..", "packaging", "readme_block.py")
# Run by cpack after staging: the binary under test in the place of the
# one the build folder's install step staged.
UNDER_TEST = os.path.join(HERE, "package_under_test.cmake")
# The packages of each init's root beside the minimal base: sysvinit-core
# makes sysvinit PID 1, with udev started by its own init script.
INCLUDE = {"systemd": "systemd-sysv,udev,kmod,dosfstools,passwd,adduser",
           "sysvinit": "sysvinit-core,udev,kmod,dosfstools,passwd,adduser"}
# The modules the system gets, each with what it depends on: the floppy
# driver (udev's coldplug loads it), the FAT file system, and what the root
# file system needs, which the initramfs loads.
ROOT_MODULES = ("ext4", "virtio_blk", "virtio_pci", "crc32c_generic")
MODULES = ("floppy", "vfat", "nls_cp437", "nls_ascii", "nls_utf8", "autofs4") + ROOT_MODULES
IMAGE_SIZE = "1G"  # sparse: the root holds about 230 MB, debootstrap's first stage 210 MB
READY = "ready"
# The architectures whose programs a machine of each dpkg architecture runs.
RUNS = {"amd64": ("amd64", "i386"), "i386": ("i386",)}
# The ready file of a root finished in a guest says so after its recipe.
MADE_IN_GUEST = "debootstrap's first stage on the host, its second stage and depmod in a guest\n"

# The README's blocks that a system runs as written.
README_BLOCKS = ("deb-install", "tarball-install", "tarball-remove")


def log(*words):
    print(*words, flush=True)


@functools.lru_cache(maxsize=None)
def host_runs(arch):
    """Whether this machine runs ARCH's programs, told by its dpkg
    architecture and not by trying one: an i386 userland on an amd64 kernel
    runs amd64 programs, where a real i386 machine runs none (and Debian
    registers no amd64 emulator with binfmt on i386)."""
    machine = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                             check=True).stdout.strip()
    return arch in RUNS.get(machine, (machine,))


def needs(arch):
    """The host commands that making and booting a real system of ARCH
    needs. Where the machine cannot run ARCH, debootstrap makes the root's
    first stage; QEMU, which finishes it, every system boot needs anyway."""
    return ("mmdebstrap" if host_runs(arch) else "debootstrap", "mke2fs", "cpack")


def image_package(kernel):
    """The kernel's own package, as the kernel cache names its folder."""
    folder = os.path.basename(kernels.fetch_kernel(kernel))
    name, _, arch = folder.rpartition("_")
    return f"{name}:{arch}" if name else folder


def module_depends(data):
    """The modules a .ko depends on, from its modinfo."""
    m = re.search(rb"(?:^|\x00)depends=([^\x00]*)\x00", data)
    return [d.replace("-", "_") for d in m.group(1).decode().split(",") if d] if m else []


def closure(found, wanted, builtin=()):
    """WANTED and everything they depend on, each after what it depends on,
    less those BUILTIN to the kernel: FOUND maps a module's name to (path,
    data)."""
    order, seen = [], set()

    def add(name):
        if name in seen or name in builtin:
            return
        if name not in found:
            raise SystemExit(f"the kernel has no module {name}")
        seen.add(name)
        for dep in module_depends(found[name][1]):
            add(dep)
        order.append(name)
    for name in wanted:
        add(name)
    return order


def module_name(file):
    """The module a file of a kernel package holds, or None: foo-bar.ko and
    foo-bar.ko.xz hold foo_bar."""
    m = re.fullmatch(r"(.+)\.ko(\.xz)?", file)
    return m.group(1).replace("-", "_") if m else None


def kernel_modules(kernel, into):
    """Every module of KERNEL's packages, unpacked into INTO: (the release's
    modules folder, name -> (path, plain data), the names built in). Older
    packages keep the modules in lib/modules, newer in usr/lib/modules, and
    newer ones compress them."""
    suite = kernels.KERNELS[kernel]["suite"]
    options = archive.apt_options(suite)
    release = kernels.kernel_release(kernel)

    def base():
        for folder in (os.path.join(into, "usr", "lib", "modules", release),
                       os.path.join(into, "lib", "modules", release)):
            if os.path.isdir(os.path.join(folder, "kernel", "drivers", "block")):
                return folder
        return None
    with tempfile.TemporaryDirectory() as tmp:
        debs = archive.download([image_package(kernel)], options, tmp, suite)
        for deb in debs:
            subprocess.run(["dpkg-deb", "-x", deb, into], check=True)
        if base() is None:
            # Newer kernels keep the modules in a package of their own.
            more = tempfile.mkdtemp(dir=tmp)
            for deb in archive.download([f"linux-modules-{release}"], options, more, suite):
                subprocess.run(["dpkg-deb", "-x", deb, into], check=True)
    modules = base()
    if modules is None:
        raise SystemExit(f"no modules of {release} in the packages of {kernel}")
    found = {}
    for folder, _, files in os.walk(modules):
        for f in files:
            name = module_name(f)
            if name:
                path = os.path.join(folder, f)
                with open(path, "rb") as fh:
                    data = fh.read()
                found[name] = (path, lzma.decompress(data) if f.endswith(".xz") else data)
    builtin = set()
    if os.path.exists(os.path.join(modules, "modules.builtin")):
        with open(os.path.join(modules, "modules.builtin")) as f:
            builtin = {module_name(os.path.basename(line.strip())) for line in f if line.strip()}
    return modules, found, builtin


def recipe(kernel):
    """What a root's ready file says: its packages and modules, and, where
    it was finished in a guest, that it was, so that a root made one way is
    never taken for one made the other."""
    text = f"{INCLUDE[kernels.KERNELS[kernel]['init']]} {' '.join(MODULES)}\n"
    return text if host_runs(kernels.KERNELS[kernel]["arch"]) else text + MADE_IN_GUEST


def recipe_made(folder, kernel):
    """Whether FOLDER holds a root made with today's packages and modules:
    its ready file, written last, names them, so that a root made with fewer
    is made again."""
    path = os.path.join(folder, READY)
    if not os.path.exists(path):
        return False
    with open(path) as f:
        return f.read() == recipe(kernel)


def cache_folder(kernel):
    k = kernels.KERNELS[kernel]
    init = "" if k["init"] == "systemd" else f"-{k['init']}"
    return os.path.join(archive.CACHE, f"system-{k['suite']}-{k['arch']}-{kernels.kernel_release(kernel)}{init}")


@functools.lru_cache(maxsize=None)
def root_image(kernel):
    """The folder of the cached root for KERNEL: root.ext4 (Debian of the
    kernel's own suite with systemd and udev, the kernel's modules and
    depmod's tables) and modules/ (what the initramfs loads, in order, as
    plain .ko files). Made once."""
    folder = cache_folder(kernel)
    if recipe_made(folder, kernel):
        return folder
    arch, suite = kernels.KERNELS[kernel]["arch"], kernels.KERNELS[kernel]["suite"]
    init = kernels.KERNELS[kernel]["init"]
    release = kernels.kernel_release(kernel)
    native = host_runs(arch)
    log(f"making the Debian {suite} root for {arch} with the modules of {release} into {folder}"
        + ("" if native else f", its second stage in an {arch} guest: this machine runs no {arch} program"))
    os.makedirs(archive.CACHE, exist_ok=True)
    made = tempfile.mkdtemp(dir=archive.CACHE, prefix=f".system-{arch}-")
    try:
        root = os.path.join(made, "root")
        if native:
            subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", f"--architectures={arch}",
                            f"--include={INCLUDE[init]}", suite, root, f"deb {debian.machine_archive()} {suite} main"],
                           check=True, stdout=subprocess.DEVNULL)
        else:
            first_stage(arch, suite, init, root)
        unpacked = os.path.join(made, "kernel")
        base, found, builtin = kernel_modules(kernel, unpacked)
        # Where the kernel's own package puts them, as they come in it.
        target = os.path.join(root, os.path.relpath(base, unpacked))
        for name in closure(found, MODULES, builtin):
            path = found[name][0]
            dest = os.path.join(target, os.path.relpath(path, base))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy(path, dest)
        for f in ("modules.builtin", "modules.builtin.modinfo", "modules.order"):
            if os.path.exists(os.path.join(base, f)):
                shutil.copy(os.path.join(base, f), target)
        if native:
            subprocess.run(["chroot", root, "depmod", release], check=True)
        # The initramfs's modules, each after those it needs.
        boot_modules = os.path.join(made, "modules")
        os.makedirs(boot_modules)
        order = closure(found, ROOT_MODULES, builtin)
        for name in order:
            with open(os.path.join(boot_modules, name + ".ko"), "wb") as f:
                f.write(found[name][1])  # busybox's insmod takes the plain module
        with open(os.path.join(boot_modules, "order"), "w") as f:
            f.write("".join(name + "\n" for name in order))
        shutil.rmtree(unpacked)
        with open(os.path.join(root, "etc", "hostname"), "w") as f:
            f.write("floppyfmt-vm\n")
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", "root", "-d", root, os.path.join(made, "root.ext4"),
                        IMAGE_SIZE], check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(root)
        if not native:
            work = os.path.join(made, "second-stage")
            took, seen = second_stage.finish_root(
                arch, kernels.fetch_kernel(kernel),
                second_stage_initramfs(boot_modules, kernels.fetch_userland(arch), release),
                os.path.join(made, "root.ext4"), work, f"the second stage of the Debian {suite} root for {arch}")
            log(f"the Debian {suite} root for {arch} finished in its guest in {took:.0f} s (first word at "
                f"{seen['first word'] or 0:.0f} s, silent at most {seen['longest silence']:.0f} s)")
            shutil.rmtree(work)
        with open(os.path.join(made, READY), "w") as f:  # written last: the root is ready
            f.write(recipe(kernel))
        os.chmod(made, 0o755)
        if os.path.exists(folder) and not recipe_made(folder, kernel):
            shutil.rmtree(folder)  # made by another recipe
        try:
            os.rename(made, folder)
        except OSError:  # another run got there first
            pass
    finally:
        if os.path.exists(made):
            shutil.rmtree(made, ignore_errors=True)
    return folder


def first_stage(arch, suite, init, root):
    """debootstrap's first stage of ROOT: the packages fetched and unpacked
    on the host, none of their programs run (the second stage runs them)."""
    done = subprocess.run(["debootstrap", "--foreign", f"--arch={arch}", "--variant=minbase",
                           f"--include={INCLUDE[init]}", suite, root, debian.machine_archive()],
                          capture_output=True, text=True)
    if done.returncode:
        log_tail = ""
        path = os.path.join(root, "debootstrap", "debootstrap.log")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                log_tail = "".join(f.readlines()[-20:])
        raise SystemExit(f"debootstrap's first stage of the Debian {suite} root for {arch} failed "
                         f"(status {done.returncode}):\n{done.stdout}{done.stderr}"
                         + (f"the last lines of {path}:\n{log_tail}" if log_tail else ""))


def copy_root(kernel, into):
    """A copy of KERNEL's cached root image of its own, for one system's boots."""
    image = os.path.join(into, "root.ext4")
    subprocess.run(["cp", "--sparse=always", os.path.join(root_image(kernel), "root.ext4"), image], check=True)
    return image


def make_packages(build, into):
    """The .deb and the tarball of BUILD, made by cpack as the README says,
    but written to a folder of INTO so that the build folder's own are left
    alone, and holding BUILD's floppyfmt, the binary under test, in the
    place of whatever the build folder's install step stages: a copy of a
    build folder installs from the folder it was copied from. Each package
    is checked to hold exactly that binary. Returns their paths."""
    binary = os.path.join(os.path.abspath(build), "floppyfmt")
    out = os.path.join(into, "packages")
    os.makedirs(out, exist_ok=True)
    config = os.path.join(into, "CPackConfig.cmake")
    with open(config, "w") as f:
        f.write(f"include([==[{os.path.join(os.path.abspath(build), 'CPackConfig.cmake')}]==])\n"
                f"set(floppyfmt_under_test [==[{binary}]==])\n"
                f"list(PREPEND CPACK_PRE_BUILD_SCRIPTS [==[{UNDER_TEST}]==])\n")
    for generator in ("DEB", "TGZ"):
        done = subprocess.run(["cpack", "--config", config, "-G", generator, "-B", out], cwd=build,
                              capture_output=True, text=True)
        if done.returncode:
            raise SystemExit(f"cpack in {build} failed:\n{done.stdout}{done.stderr}")
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    tarballs = [f for f in os.listdir(out) if f.endswith(".tar.gz")]
    if len(debs) != 1 or len(tarballs) != 1:
        raise SystemExit(f"cpack in {build} made {debs + tarballs}, not one .deb and one tarball")
    packages = os.path.join(out, debs[0]), os.path.join(out, tarballs[0])
    check_packages(packages, binary)
    return packages


def packaged_binaries(package):
    """(member name, data) of each sbin/floppyfmt in PACKAGE, a .deb or a tarball."""
    if package.endswith(".deb"):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True, check=True).stdout
        tar = tarfile.open(fileobj=io.BytesIO(data))
    else:
        tar = tarfile.open(package)
    with tar:
        return [(m.name, tar.extractfile(m).read() if m.isfile() else None) for m in tar
                if m.name.endswith("sbin/floppyfmt")]


def check_packages(packages, binary):
    """Stops the suite unless each of PACKAGES holds exactly BINARY as its
    only sbin/floppyfmt, byte for byte."""
    with open(binary, "rb") as f:
        wanted = f.read()
    for package in packages:
        found = packaged_binaries(package)
        if len(found) != 1:
            raise SystemExit(f"{package} holds {len(found)} sbin/floppyfmt, not one: "
                             f"it cannot be the package of {binary}")
        name, data = found[0]
        if data != wanted:
            raise SystemExit(f"{package}: its {name} is not {binary} byte for byte: "
                             "the package does not hold the binary under test")


def readme_block(name, arch):
    """The README's block NAME, as its lines are written; on amd64 the
    package and the tarball are the amd64 ones."""
    text = subprocess.run([sys.executable, README_BLOCK, name], capture_output=True, text=True,
                          check=True).stdout
    return text if arch == "i386" else text.replace("-i386", f"-{arch}").replace("_i386.deb", f"_{arch}.deb")


def guest_file(name, folder=GUEST):
    with open(os.path.join(folder, name)) as f:
        return f.read()


def unit_script(boot_cases):
    parts = [f"SETTLE_LIMIT={limits.limit('udev settle')}\n", guest_file("cases.sh"),
             guest_file("calls.sh", GUEST_COMMON), "calls_tool_alone\n",
             guest_file("requests.sh", GUEST_COMMON)]
    parts += [f"run_case {case.id}\n" for case in boot_cases]
    parts.append("finish\n")
    return "".join(parts)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def boot_entries(modules, userland):
    """What the initramfs of every guest on a real system's root holds:
    busybox and the root file system's modules (ROOT_MODULES and what they need, in order)."""
    d, r = initramfs.DIR, initramfs.REG
    entries = [("/", d | 0o755, b"")]
    entries += [(p, d | 0o755, b"") for p in ("/bin", "/dev", "/proc", "/tmp", "/modules")]
    entries += [("/bin/busybox", r | 0o755, file_bytes(os.path.join(userland, "busybox")))]
    entries += [(f"/modules/{f}", r | 0o644, file_bytes(os.path.join(modules, f))) for f in sorted(os.listdir(modules))]
    return entries


def second_stage_initramfs(modules, userland, release):
    """The initramfs of the guest that finishes a root: its init runs the
    second stage and depmod for RELEASE."""
    r = initramfs.REG
    return bootimage_initramfs.cpio_newc(boot_entries(modules, userland) + [
        ("/release", r | 0o644, (release + "\n").encode()),
        ("/init", r | 0o755, guest_file("second-stage.sh").encode())])


def build_initramfs(kernel, userland, boot_cases, packages):
    """The initramfs of one boot of a real system: busybox, the root file
    system's modules, its init, and the payload it puts in the root as /rig:
    the unit and its script, the cases, the packages and the README's blocks."""
    folder = root_image(kernel)
    arch = kernels.KERNELS[kernel]["arch"]
    d, r = initramfs.DIR, initramfs.REG
    entries = boot_entries(os.path.join(folder, "modules"), userland)
    entries += [(p, d | 0o755, b"") for p in ("/payload", "/payload/cases", "/payload/packages", "/payload/readme")]
    entries += [("/init", r | 0o755, guest_file("initrd.sh").encode())]
    entries += [("/payload/init", r | 0o644, (kernels.KERNELS[kernel]["init"] + "\n").encode()),
                ("/payload/rig-cases.service", r | 0o644, guest_file("rig-cases.service").encode()),
                ("/payload/cases.sh", r | 0o755, unit_script(boot_cases).encode())]
    entries += [(f"/payload/cases/{case.id}.{part}", r | 0o644, (case.fields.get(part, "") + "\n").encode())
                for case in boot_cases for part in ("setup", "run", "cleanup")]
    entries += [(f"/payload/packages/{os.path.basename(p)}", r | 0o644, file_bytes(p)) for p in packages]
    entries += [(f"/payload/readme/{name}", r | 0o644, readme_block(name, arch).encode()) for name in README_BLOCKS]
    return bootimage_initramfs.cpio_newc(entries)
