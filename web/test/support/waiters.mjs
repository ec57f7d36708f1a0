// Waiting for something that arrives with a message: whoever takes messages in calls notify(),
// and each waiter checks again whether what it waits for is there.

import { withDeadline } from "./orlix.mjs";

export class Waiters {
  #waiters = new Set();

  notify() {
    for (const waiter of [...this.#waiters]) waiter();
  }

  // Resolves with check()'s first value other than undefined, or fails with `what` after ms.
  until(check, ms, what) {
    let waiter;
    return withDeadline(
      new Promise((resolve) => {
        waiter = () => {
          const value = check();
          if (value !== undefined) {
            this.#waiters.delete(waiter);
            resolve(value);
          }
        };
        this.#waiters.add(waiter);
        waiter();
      }),
      ms,
      what,
    ).finally(() => this.#waiters.delete(waiter));
  }
}
