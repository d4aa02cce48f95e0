/* Added to the linker's own layout for the static builds. The code and the
   writable data each start on a page of the file of their own; read-only
   data behind the code would take a page more than it needs, where the
   headers' segment in front of the code has room for it. The unwind tables
   that the C library's start files and libgcc bring serve nothing in a
   program without exceptions, and would take that page again. */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  /DISCARD/ : { *(.eh_frame) }
}
INSERT AFTER .gnu.version_r;
