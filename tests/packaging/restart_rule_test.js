// Runs the polkit rule of the daily restart against a stand-in for polkit's rule API: only
// the main process of vantry.service may reboot; other processes of the user are refused,
// and every other user and action is left to the other rules.
// Usage: node restart_rule_test.js RULES_FILE
'use strict';
const fs = require('fs');
const vm = require('vm');

const source = fs.readFileSync(process.argv[2], 'utf8');
const YES = 'yes', NO = 'no', NOT_HANDLED = null;

// Evaluates the rule for one request; `mainPid` is what systemctl says (an Error: it fails).
function decide(user, actionId, pid, mainPid) {
  const rules = [];
  const spawned = [];
  const logged = [];
  const polkit = {
    Result: { YES: YES, NO: NO, NOT_HANDLED: NOT_HANDLED },
    addRule: (rule) => rules.push(rule),
    spawn: (argv) => {
      spawned.push(argv);
      if (mainPid instanceof Error) throw mainPid;
      return mainPid + '\n';
    },
    log: (text) => logged.push(text),
  };
  vm.runInNewContext(source, { polkit: polkit });
  if (rules.length !== 1) throw new Error('the file adds ' + rules.length + ' rules');
  const action = { id: actionId };
  const subject = { user: user, pid: pid };
  const result = rules[0](action, subject);
  // A rule that returns nothing leaves the request to the next rule, as NOT_HANDLED does.
  return { result: result === undefined ? NOT_HANDLED : result, spawned: spawned, logged: logged };
}

const reboot = 'org.freedesktop.login1.reboot';
const cases = [
  ['the station itself', 'vantry', reboot, 4242, '4242', YES],
  ['the station, other sessions open', 'vantry', 'org.freedesktop.login1.reboot-multiple-sessions', 4242, '4242', YES],
  ['the station, past an inhibitor', 'vantry', 'org.freedesktop.login1.reboot-ignore-inhibit', 4242, '4242', YES],
  ['a child of the station (stream server)', 'vantry', reboot, 4243, '4242', NO],
  ['another process of the user', 'vantry', reboot, 17, '4242', NO],
  ['the unit does not run', 'vantry', reboot, 4242, '0', NO],
  ['systemctl cannot answer', 'vantry', reboot, 4242, new Error('exit status 1'), NO],
  ['power-off is not the restart', 'vantry', 'org.freedesktop.login1.power-off', 4242, '4242', NOT_HANDLED],
  ['any other user', 'alice', reboot, 4242, '4242', NOT_HANDLED],
];

let failures = 0;
for (const [name, user, actionId, pid, mainPid, expected] of cases) {
  const outcome = decide(user, actionId, pid, mainPid);
  const ok = outcome.result === expected
    && (expected !== NO || outcome.logged.length >= 1)
    && outcome.spawned.every((argv) => argv[0] === '/usr/bin/systemctl' && argv.indexOf('vantry.service') > 0);
  if (!ok) {
    failures++;
    console.log('FAIL: ' + name + ': ' + JSON.stringify(outcome) + ', expected ' + expected);
  } else {
    console.log('ok: ' + name);
  }
}
process.exit(failures === 0 ? 0 : 1);
