// The outside share service as the page names it: its host, its premium page
// and the look of its keys. The back end's address for the service is a
// setting of its own; these are only what the user reads and opens.

/** The share service's host, shown in the dialog's wording and tooltips. */
export const SHARE_HOST = 'easysend.example';

/** The service's premium page, with our referral. */
export const SHARE_PREMIUM_URL = `https://${SHARE_HOST}/premium?plan=premium_annual&r=tessiva`;

/** What a service key looks like, for the key fields' placeholders. */
export const SHARE_KEY_PLACEHOLDER = 'esk_...';

/** The title handed to mail, messages and the share sheet with a link. */
export const SHARE_TITLE = 'Shared from Tessiva';
