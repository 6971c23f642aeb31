import { CopyDiagnosticsButton } from '../components/CopyDiagnosticsButton';

/** An error on a sign-in screen: the message, and under it the small copy-diagnostics button. */
export function ErrorBlock({ message }: { message: string }) {
  return (
    <div className="auth-error" role="alert" data-testid="auth-error">
      <p className="danger">{message}</p>
      <CopyDiagnosticsButton small />
    </div>
  );
}
