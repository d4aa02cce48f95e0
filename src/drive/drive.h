// The floppy driver as the tool sees it: one control descriptor, the drive's
// current format, and the two passes that work on the disk.
#pragma once

#include <linux/fd.h>
#include <sys/types.h>

constexpr int SECTOR_SIZE = 512;
constexpr unsigned char FORMAT_FILL_BYTE = 0xF6;
static_assert(FORMAT_FILL_BYTE == FD_FILL_BYTE, "the driver fills formatted sectors with FD_FILL_BYTE");

// Opened by the entry for control requests only; never closed.
extern int drive_fd;
// The driver's answer to FDGETPRM, written once by the entry.
extern struct floppy_struct drive_params;

// Writes "label: <current system error>" (the error alone for an empty label)
// to standard error, flushes it and ends the process with status 1.
[[noreturn]] void die_with_system_error(const char *label);

// Sends request on drive_fd again for as long as it fails with EINTR: the
// driver gives up a request when any signal arrives, a stop included, and a
// run that was stopped and continued must not lose its format. Returns the
// first other answer.
int drive_request(unsigned long request, void *record);

// How long a track request answered EBUSY is sent again, from its first
// EBUSY, and the pause before each resend. Another program may hold the
// drive for a moment (udev looks at a new disk the first time a fixed node
// is opened); a mounted disk or a node kept open still fails, this much
// later.
constexpr long BUSY_BOUND_MS = 2000;
constexpr long BUSY_PAUSE_MS = 20;

// Sends FDFMTTRK with record through drive_request, and again after a pause
// for as long as it answers EBUSY, up to BUSY_BOUND_MS. Returns the first
// other answer, or the last EBUSY once the bound has passed.
int format_track_request(struct format_descr *record);

// True when fd is a block device node with device number device. Ends the
// process through die_with_system_error(label) when fd has no status.
bool descriptor_is_node(int fd, dev_t device, const char *label);

// Formats every track of the disk in drive_params' format through drive_fd,
// with one progress line per track. Ends the process with status 1 at the
// first failed request.
void format_tracks();

// True when one cylinder of drive_params fits in a single read request.
bool cylinder_fits_one_read();

// Reads the disk back through a second, read-only descriptor on device_path,
// which must be the node numbered device, and reports every cylinder holding
// a byte other than FORMAT_FILL_BYTE. Returns false when any cylinder was
// reported. Ends the process with status 1 when the node cannot be opened,
// read in full or closed.
bool verify_cylinders(const char *device_path, dev_t device);
