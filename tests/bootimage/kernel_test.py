#!/usr/bin/env python3
"""Tests of bootimage/kernel.py: the rescue kernel's fragment on
tinyconfig, and the check of what olddefconfig made of it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from bootimage import kernel  # noqa: E402


class RescueKernelConfig(unittest.TestCase):
    FRAGMENT = "# why\nCONFIG_M486SX=y\n# CONFIG_PCI is not set\nCONFIG_PHYSICAL_START=0x100000\n"

    def test_the_fragment_takes_the_place_of_the_base_settings(self):
        base = "CONFIG_M686=y\nCONFIG_M486SX=n\nCONFIG_PCI=y\nCONFIG_PHYSICAL_START=0x1000000\nCONFIG_TTY=y\n"
        got = kernel.settings(kernel.merged(base, self.FRAGMENT))
        self.assertEqual(got, {"CONFIG_M686": "y", "CONFIG_TTY": "y", "CONFIG_M486SX": "y", "CONFIG_PCI": "n",
                               "CONFIG_PHYSICAL_START": "0x100000"})

    def test_a_setting_olddefconfig_dropped_or_changed_is_named(self):
        held = "CONFIG_M486SX=y\n# CONFIG_PCI is not set\nCONFIG_PHYSICAL_START=0x100000\nCONFIG_TTY=y\n"
        self.assertEqual(kernel.dropped(self.FRAGMENT, held), [])
        for name, final, lost in (
                ("dropped", held.replace("CONFIG_M486SX=y\n", ""), ("CONFIG_M486SX", "y", "n")),
                ("set where it should not be", held.replace("# CONFIG_PCI is not set", "CONFIG_PCI=y"),
                 ("CONFIG_PCI", "n", "y")),
                ("another value", held.replace("0x100000", "0x1000000"),
                 ("CONFIG_PHYSICAL_START", "0x100000", "0x1000000"))):
            with self.subTest(name):
                self.assertEqual(kernel.dropped(self.FRAGMENT, final), [lost])


if __name__ == "__main__":
    unittest.main()
