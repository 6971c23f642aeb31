import { NotAvailable } from '../../components/NotAvailable';

// Loaded on first visit; the feature behind it is not part of this build yet.
export default function Call({ title }: { title: string }) {
  return <NotAvailable title={title} />;
}
