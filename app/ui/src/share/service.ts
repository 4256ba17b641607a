// The outside share service as the page names it: its host, its premium page
// and the look of its keys. The host writes the service's address into the
// page (the same setting uploads go to), so the wording names where photos
// really go; these are only what the user reads and opens.

/** Used when the page carries no address (a page not served by the host). */
export const DEFAULT_SHARE_URL = 'https://easysend.example';

/** The service's base address as the host wrote it into the page. */
export function shareServiceUrl(doc: Document = document): URL {
  const v = doc.querySelector('meta[name="tessiva-share-url"]')?.getAttribute('content')?.trim() ?? '';
  try {
    const u = new URL(v);
    if (u.protocol === 'https:' || u.protocol === 'http:') return u;
  } catch {
    // An unreadable address falls back to the default.
  }
  return new URL(DEFAULT_SHARE_URL);
}

/** The share service's host, shown in the dialog's wording and tooltips. */
export function shareHost(doc: Document = document): string {
  return shareServiceUrl(doc).host;
}

/** The service's premium page, with our referral. */
export function sharePremiumUrl(doc: Document = document): string {
  return `${shareServiceUrl(doc).origin}/premium?plan=premium_annual&r=tessiva`;
}

/** What a service key looks like, for the key fields' placeholders. */
export const SHARE_KEY_PLACEHOLDER = 'esk_...';

/** The title handed to mail, messages and the share sheet with a link. */
export const SHARE_TITLE = 'Shared from Tessiva';
