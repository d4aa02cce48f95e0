/* Added to the linker's own layout for the static builds. The code starts
   and ends on a page of its own; read-only data in a segment of its own
   behind it rounds up to pages of its own too, and the writable data then
   starts a page further into the file. In the headers' segment in front of
   the code it shares their pages, and the program is a page smaller. The
   unwind tables that the C library's start files and libgcc bring serve
   nothing in a program without exceptions, and would make that segment
   behind the code again. The notes of the compiler's and the C library's
   versions would make the program differ between build machines whose
   compilers differ in nothing but their Debian version (an i386 machine's
   own and an amd64 machine's cross compiler), though the code is the
   same. */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  /DISCARD/ : { *(.eh_frame) *(.comment) }
}
INSERT AFTER .gnu.version_r;
