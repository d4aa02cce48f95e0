/* Added to the linker's own layout for the static builds. The code starts
   and ends on a page of its own; read-only data in a segment of its own
   behind it rounds up to pages of its own too, and the writable data then
   starts a page further into the file. In the headers' segment in front of
   the code it shares their pages, and the program is a page smaller. The
   unwind tables that the C library's start files and libgcc bring serve
   nothing in a program without exceptions, and would make that segment
   behind the code again. */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  /DISCARD/ : { *(.eh_frame) }
}
INSERT AFTER .gnu.version_r;
