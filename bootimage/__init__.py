"""Parts of boot images that the VM rig and the rescue image share."""
