// The "Send Feedback" mail link.
export const FEEDBACK_ADDRESS = "feedback@kestralune.app";

export function feedbackMailUrl(version: string, address = FEEDBACK_ADDRESS): string {
  const subject = encodeURIComponent("Kestralune Feedback");
  const body = encodeURIComponent(`Version: ${version} \r\nIssue: `);
  return `mailto:${address}?subject=${subject}&body=${body}`;
}
