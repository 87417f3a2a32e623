// The device page's tabs, by the ids the server lists for the device's menu.
import { network } from './tab_network.js';
import { serial } from './tab_serial.js';
import { clock } from './tab_clock.js';
import { system, reboot } from './tab_system.js';
import { processes, launch } from './tab_programs.js';
import { users } from './tab_users.js';
import { files } from './tab_files.js';
import { firmware } from './tab_firmware.js';

export const tabs = { network, serial, clock, system, processes, launch, users, files, firmware, reboot };
