// The host's invoke function for page script tests: answers from a table (a function answer may
// throw; a command missing from the table is refused as the host refuses an unknown one) and logs
// every call. The table may be changed between calls.
export function fakeInvoke(answers) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push(args === undefined ? [command] : [command, args]);
    if (!(command in answers)) throw `Command ${command} not found`;
    const answer = answers[command];
    return typeof answer === "function" ? answer(args) : answer;
  };
  const called = (command) => calls.filter((call) => call[0] === command);
  return { invoke, calls, called, answers };
}
