'use strict';
// Scripted commands for the browser harness that answer from the scenario a test sets:
// one harness serves page after page, each with its own answers, and a test may change
// an answer while its page runs. A name the scenario lacks is not found, as in the shell.
//
//   const scripted = scenarioCommands();
//   const harness = await startHarness({ commands: scripted.commands });
//   scripted.use({ app_state: () => ({ conn: 'Unpaired' }) });
//   scripted.current.poll = () => ({ ok: false, conn: 'Offline' });

function scenarioCommands() {
  let scenario = null;
  const has = (name) => typeof name === 'string' && scenario !== null && Object.prototype.hasOwnProperty.call(scenario, name);
  const commands = new Proxy(
    {},
    {
      get: (target, name) => (has(name) ? scenario[name] : undefined),
      has: (target, name) => has(name),
      getOwnPropertyDescriptor: (target, name) =>
        has(name) ? { value: scenario[name], writable: true, enumerable: true, configurable: true } : undefined,
    },
  );
  return {
    commands,
    use(next) {
      scenario = next;
      return next;
    },
    get current() {
      return scenario;
    },
  };
}

module.exports = { scenarioCommands };
