"""The rescue media's makers: their build root, kernel, programs, initramfs, boot floppy and ISO, and the cache of Debian's packages they take."""
