export class NetworkUnavailableError extends Error {
  constructor(cause?: unknown) {
    super('NETWORK_UNAVAILABLE', { cause });
    this.name = 'NetworkUnavailableError';
  }
}

export class ApiStatusError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiStatusError';
  }
}

export class SessionLostDuringBootstrapError extends Error {
  constructor() {
    super('SESSION_LOST_DURING_BOOTSTRAP');
    this.name = 'SessionLostDuringBootstrapError';
  }
}

// The stored credentials were refused by the account service: the user must
// sign in again.
export class SessionLostError extends Error {
  constructor() {
    super('SESSION_LOST');
    this.name = 'SessionLostError';
  }
}

// Nothing is stored to sign in with, and no one asked for a new account.
export class NotSignedInError extends Error {
  constructor() {
    super('NOT_SIGNED_IN');
    this.name = 'NotSignedInError';
  }
}

export class SeedAlreadyExistsError extends Error {
  constructor() {
    super('SEED_ALREADY_EXISTS');
    this.name = 'SeedAlreadyExistsError';
  }
}

export class NotEnrolledError extends Error {
  constructor() {
    super('NOT_ENROLLED');
    this.name = 'NotEnrolledError';
  }
}

export const isNetworkUnavailable = (e: unknown) => e instanceof NetworkUnavailableError;

// The category the user sees: network trouble, or the one the action names.
export function categoryOf<T extends string>(e: unknown, fallback: T): T | 'network_unavailable' {
  return isNetworkUnavailable(e) ? 'network_unavailable' : fallback;
}
