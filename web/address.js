// The Mirastel service address, as the page writes it before a path: the default one when none
// is given, without the slashes a person may type at its end.

export const DEFAULT_BASE_URL = "https://app.mirastel.com";

export function serviceAddress(baseUrl) {
  let address = baseUrl ? String(baseUrl) : DEFAULT_BASE_URL;
  while (address.endsWith("/")) {
    address = address.slice(0, -1);
  }
  return address;
}
