// Settings of the application that the web UI needs. They come from the build's environment
// (web/.env, overridable per build) so that no address or key is written into the code.
interface AppConfig {
  errorReportingDsn: string;
  buildPlatform: string;
  tessorPlatformApi: string;
  pelloryMcpAuthorization: string;
  // The favicon service whose "/favicon/<host>.png" pictures browser tabs show; empty asks none.
  faviconService: string;
}

const env = import.meta.env;

export const appConfig: AppConfig = {
  errorReportingDsn: env.VITE_ERROR_REPORTING_DSN ?? '',
  buildPlatform: env.VITE_BUILD_PLATFORM ?? 'desktop',
  tessorPlatformApi: (env.VITE_TESSOR_PLATFORM_API ?? '').replace(/\/+$/, ''),
  pelloryMcpAuthorization: env.VITE_PELLORY_MCP_AUTHORIZATION ?? '',
  faviconService: (env.VITE_FAVICON_SERVICE ?? '').replace(/\/+$/, ''),
};

// Hosts of the maker's services used by the built-in model providers.
export const makerHosts = {
  // API host of the tessor model platform and its web site.
  tessorApi: () => appConfig.tessorPlatformApi,
  tessorSite: () => (import.meta.env.VITE_TESSOR_PLATFORM_SITE ?? '').replace(/\/+$/, ''),
  // API host of the korb service and its web site.
  korbApi: () => (import.meta.env.VITE_KORB_API ?? '').replace(/\/+$/, ''),
  korbSite: () => (import.meta.env.VITE_KORB_SITE ?? '').replace(/\/+$/, ''),
};
