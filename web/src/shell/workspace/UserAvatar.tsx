// The user's picture, else the program's own "/user-avatar.png", else a person icon: each image
// that fails to load gives way to the next. The profile card, the strip's profile button and the
// user's messages show it.
import { useState } from 'react';
import { User } from 'lucide-react';

const FALLBACK_AVATAR = '/user-avatar.png';

export function UserAvatar({ url, className, iconSize = 16, testId = 'user-avatar' }: { url?: string; className?: string; iconSize?: number; testId?: string }) {
  const sources = url ? [url, FALLBACK_AVATAR] : [FALLBACK_AVATAR];
  // The failures count for the picture they were met with: a new picture is tried afresh.
  const [failed, setFailed] = useState({ url, count: 0 });
  const count = failed.url === url ? failed.count : 0;
  if (count >= sources.length) return <User size={iconSize} className={className} data-testid={`${testId}-icon`} />;
  return <img className={className} data-testid={testId} src={sources[count]} alt="" onError={() => setFailed({ url, count: count + 1 })} />;
}
