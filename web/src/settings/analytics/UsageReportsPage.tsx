// The settings page that turns usage reports on or off and names the collector.
import { useState } from 'react';
import { useSettingsHeader } from '../dialog/SettingsDialog';
import { useAnalyticsSettings } from './analytics';

export function UsageReportsPage() {
  useSettingsHeader({ title: 'Usage Reports', description: 'Anonymous usage events: start and end of the application, sign-in and logout.' });
  const { enabled, collectorUrl, setEnabled, setCollectorUrl } = useAnalyticsSettings();
  const [address, setAddress] = useState(collectorUrl);
  const valid = address.trim() === '' || /^https?:\/\/\S+$/.test(address.trim());
  return (
    <div className="settings-card" data-testid="usage-reports-page">
      <div className="settings-card-header">
        <span className="name">Send usage reports</span>
        <button
          type="button"
          role="switch"
          className="settings-switch"
          data-testid="usage-reports-switch"
          aria-checked={enabled}
          aria-label="Send usage reports"
          onClick={() => setEnabled(!enabled)}
        />
      </div>
      <div className="settings-note">
        Off by default. Reports carry the application version, the screen size, the system name and a hashed, salted machine
        id; never file contents, prompts or keys.
      </div>
      <label className="settings-field">
        Collector address
        <div className="settings-row">
          <input
            type="text"
            className="settings-input"
            data-testid="usage-reports-collector"
            placeholder="https://collector.example.com"
            value={address}
            onChange={(e) => setAddress(e.target.value)}
            onBlur={() => valid && setCollectorUrl(address)}
          />
        </div>
        {!valid && <span className="settings-warning">Enter an http:// or https:// address</span>}
      </label>
    </div>
  );
}
