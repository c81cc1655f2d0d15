// Dropping results that arrive too late: each load takes a ticket, and only the ticket
// of the latest load (not yet invalidated) may change what the view shows.

export interface Ticket {
  isCurrent(): boolean;
}

export class RequestSequence {
  private latest = 0;

  // Starts a load; every earlier ticket stops being current.
  begin(): Ticket {
    const id = ++this.latest;
    return { isCurrent: () => id === this.latest };
  }

  // The view's inputs changed or it went away: no ticket handed out so far is current.
  invalidate(): void {
    ++this.latest;
  }
}

// Runs `onValue` or `onError` with the call's outcome only while the ticket is current;
// a late outcome changes nothing.
export async function settleIfCurrent<T>(
  ticket: Ticket,
  call: Promise<T>,
  onValue: (value: T) => void,
  onError: (rejection: unknown) => void,
): Promise<void> {
  let value: T;
  try {
    value = await call;
  } catch (rejection) {
    if (ticket.isCurrent()) {
      onError(rejection);
    }
    return;
  }
  if (ticket.isCurrent()) {
    onValue(value);
  }
}
