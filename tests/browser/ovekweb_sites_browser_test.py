#!/usr/bin/env python3
"""Browser test of a fleet of two sites: two gateway agents, a simulated
device each, and one ovekweb over both from a sites file. The fleet table
shows each row's site, the site list narrows it to one site, and when one
gateway stops its device reads "gateway unreachable", not "offline".
Screenshots of each step go to the output folder.

usage: ovekweb_sites_browser_test.py --agent BIN --ovekweb BIN --ovekfw BIN --out DIR
Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovekweb_browser_test as base  # noqa: E402  (its World, helpers and skip rules)
from ovekweb_browser_test import By, World  # noqa: E402


class Sites(World):
    """Site paris: gateway .10 and device .11; site lyon: gateway .20 and device .21."""

    def start(self):
        self.sites = {}
        lines = []
        for site, host in (("paris", 10), ("lyon", 20)):
            sim = f"{self.dir}/{site}-dev/root/sim"
            os.makedirs(sim)
            with open(f"{sim}/hostname", "w") as f:
                f.write(f"ovek-{site}\n")
            addr, tcp, udp = self.start_agent(f"{site}-dev", f"{self.net}.{host + 1}")
            gw = self.start_agent(f"{site}-gw", f"{self.net}.{host}", [(addr, udp)])
            self.sites[site] = {"device": f"{addr}:{tcp}", "gateway": gw, "proc": self.procs[-1]}
            self.devices.append(f"{addr}:{tcp}")
            lines.append(f"{site} {gw[0]}:{gw[1]} {addr}={tcp}\n")
        with open(f"{self.dir}/sites", "w") as f:
            f.write("# name gateway device ports\n" + "".join(lines))
        self.logs.append(open(f"{self.dir}/ovekweb.log", "w"))
        self.web = subprocess.Popen([base.ARGS.ovekweb, "--listen", "127.0.0.1:0", "--sites", f"{self.dir}/sites"],
                                    stdout=subprocess.PIPE, stderr=self.logs[-1], stdin=subprocess.DEVNULL, text=True)
        self.procs.append(self.web)
        line = self.web.stdout.readline()
        if not line.startswith("ovekweb: serving "):
            raise RuntimeError("ovekweb did not start: " + line)
        self.url = line.split()[-1]


class SitesBrowser(base.Browser):
    @classmethod
    def setUpClass(cls):
        base.World = Sites  # the base class's setUpClass builds base.World
        super().setUpClass()

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(base.ARGS.out, f"sites_{name}.png"))

    def rows(self):
        return len(self.driver.find_elements(By.CSS_SELECTOR, "#fleet-rows tr"))

    def test_1_site_column_filter_and_an_unreachable_gateway(self):
        d = self.driver
        w = self.world
        d.get(w.url)
        for site, s in w.sites.items():
            dev = s["device"]
            self.until(lambda d: self.cell(dev, "online") == "online", what=f"{dev} online")
            self.assertEqual(self.cell(dev, "site"), site)
        self.shot("1_two_sites")
        # The site list names both sites; choosing one shows its rows alone.
        select = d.find_element(By.ID, "site-filter")
        names = [o.get_attribute("value") for o in select.find_elements(By.TAG_NAME, "option")]
        self.assertEqual(names, ["", "lyon", "paris"])
        select.find_element(By.CSS_SELECTOR, 'option[value="lyon"]').click()
        self.until(lambda d: self.rows() == 1, what="only lyon's row")
        self.assertIsNotNone(self.cell(w.sites["lyon"]["device"], "id"))
        self.assertIsNone(self.cell(w.sites["paris"]["device"], "id"))
        self.shot("2_site_filter_lyon")
        select.find_element(By.CSS_SELECTOR, 'option[value=""]').click()
        self.until(lambda d: self.rows() == 2, what="both sites again")
        # The text filter knows sites too.
        d.find_element(By.ID, "filter").send_keys("paris")
        self.until(lambda d: self.rows() == 1, what="paris by the text filter")
        d.find_element(By.ID, "filter").clear()
        d.find_element(By.ID, "filter").send_keys(" ")
        self.until(lambda d: self.rows() == 2, what="both sites again")

        # Lyon's gateway stops: its device is unknown, not offline; paris stays online.
        gw = w.sites["lyon"]["proc"]
        gw.terminate()
        gw.wait(10)
        lyon, paris = w.sites["lyon"]["device"], w.sites["paris"]["device"]
        self.until(lambda d: self.cell(lyon, "online") == "gateway unreachable", what="lyon's device unreachable")
        self.assertEqual(self.cell(paris, "online"), "online")
        row = d.find_element(By.CSS_SELECTOR, f'tr[data-id="{lyon}"]')
        self.assertIn("unreachable", row.get_attribute("class"))
        self.shot("3_gateway_unreachable")


# The base class's own tests are for its one-gateway world, not this one.
for _name in dir(base.Browser):
    if _name.startswith("test_") and _name not in SitesBrowser.__dict__:
        setattr(SitesBrowser, _name, None)

if __name__ == "__main__":
    # base.main() runs unittest over the module it is given: this one's tests.
    import unittest
    real_main = unittest.main
    unittest.main = lambda argv=None, exit=False, verbosity=2: real_main(module=__name__, argv=argv, exit=exit,
                                                                         verbosity=verbosity)
    base.main()
