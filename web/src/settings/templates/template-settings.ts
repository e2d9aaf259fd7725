// The build settings that the preset configuration names as "${NAME}" (hosts and the
// documentation service's key), filled in when a preset server enters the user's catalogue.
// Names the build does not define stay as they are; an empty setting gives an empty text.
import { appConfig } from '../../config/app-config';
import type { McpServerConfig } from '../mcp/mcp-config';

export const templateSettings = (): Record<string, string> => ({
  TESSOR_PLATFORM_API: appConfig.tessorPlatformApi,
  CONTEXT7_API_KEY: import.meta.env.VITE_CONTEXT7_API_KEY ?? '',
});

export function fillTemplate(text: string, settings: Record<string, string> = templateSettings()): string {
  return text.replace(/\$\{([A-Z0-9_]+)\}/g, (whole, name: string) => (name in settings ? settings[name] : whole));
}

export function fillServerTemplate(config: McpServerConfig, settings: Record<string, string> = templateSettings()): McpServerConfig {
  return JSON.parse(JSON.stringify(config), (_key, value: unknown) => (typeof value === 'string' ? fillTemplate(value, settings) : value)) as McpServerConfig;
}
