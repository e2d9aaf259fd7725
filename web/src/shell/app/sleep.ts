// A pause of `ms` milliseconds on the page's timers.
export const sleep = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));
