// The interface runs in the web view only: no server rendering, nothing prerendered.
export const ssr = false;
export const prerender = false;
